// `write_file` and `edit_file`: an existing file changes only after the model has
// read all of it and nobody changed it since; a rewritten file keeps its encoding
// and its CRLF line ends; the result carries a diff payload.
import { z } from "zod";
import type { Tool } from "../../engine/tool";
import { buildCreatePayload, buildUpdatePayload, formatDiffPayload } from "./diff_payload";
import { decodeFile, encodeText, formatByteSize, toCrlf, toLf, type LineEnding, type TextEncodingKind } from "./codec";
import { final, inWorkdir, trimmedArg, type FileToolBase, type FileToolDeps } from "./common";
import { beforeFileChange } from "./file_change_hook";
import { statOrNull } from "./file_service";
import type { FileReadStateCache } from "./read_state";

export const EDIT_MAX_BYTES = 100 * 1024 * 1024;

export const TEXT_NOT_READ = "文件未读过 — 先 read_file 确认现状再改,避免覆盖用户/外部改动";
export const TEXT_PARTIAL_READ = "上次只是部分读(offset/limit) — 改前请用无 offset/limit 的 read_file 读全文";
export const TEXT_CHANGED_SINCE = "文件自上次 read 后被改过(用户或外部工具) — 重新 read_file 看新内容再改";

/** The failure text when the file may not be changed now, or null when it may. */
export async function checkFreshness(
  deps: Pick<FileToolDeps, "files" | "readStates">,
  absolute: string,
  currentText: string,
  readRequired: boolean,
): Promise<string | null> {
  const state = deps.readStates.get(absolute);
  if (!state) return readRequired ? TEXT_NOT_READ : null;
  if (state.partial) return TEXT_PARTIAL_READ;
  const info = await statOrNull(deps.files, absolute);
  if (!info) return null;
  if (info.mtime > state.mtime && currentText !== state.content) return TEXT_CHANGED_SINCE;
  return null;
}

/** The result text of a write or edit: the preface, and the diff payload unless nothing changed. */
export function buildWriteResult(
  relative: string,
  oldText: string,
  newText: string,
  existed: boolean,
  replaceCount?: number,
): string {
  if (!existed) {
    const payload = buildCreatePayload(relative, newText);
    return `已创建 ${relative}（${payload.addCount} 行）\n\n${formatDiffPayload(payload)}`;
  }
  const payload = buildUpdatePayload(relative, oldText, newText);
  if (payload.status === "noop") return `已写入 ${relative}（内容未变化）`;
  const change = `+${payload.addCount} / -${payload.delCount}`;
  const preface =
    replaceCount !== undefined ? `已替换 ${replaceCount} 处 → ${relative}（${change}）` : `已更新 ${relative}（${change}）`;
  return `${preface}\n\n${formatDiffPayload(payload)}`;
}

async function recordWrite(
  deps: FileToolDeps,
  cache: FileReadStateCache,
  absolute: string,
  content: string,
  lineEnding: LineEnding,
): Promise<void> {
  try {
    const mtime = (await statOrNull(deps.files, absolute))?.mtime ?? Date.now();
    cache.set(absolute, { mtime, content, partial: false, originalLineEnding: lineEnding });
  } catch {
    // a failed state update only means the next change needs a new read
  }
}

function parentOf(absolute: string): string {
  const cut = absolute.replace(/[\\/]+$/, "");
  const slash = Math.max(cut.lastIndexOf("/"), cut.lastIndexOf("\\"));
  return slash <= 0 ? cut.slice(0, 1) : cut.slice(0, slash);
}

/** Creates the parent folder of a path (with its parents) when missing. */
export async function ensureParent(deps: FileToolDeps, absolute: string): Promise<void> {
  const parent = parentOf(absolute);
  if (!(await deps.files.exists(parent))) await deps.files.mkdir(parent, { recursive: true });
}

const WRITE_DESCRIPTION = `Writes a file of the conversation working directory (relative path only). Parent directories are auto-created.
- Overwrites an existing file.
- If this is an existing file, you MUST use the read_file tool first to read the file's contents. This tool will fail if you did not read the file first.
- Prefer \`edit_file\` for changes to existing files: it sends only the difference.
- Best for plain text: Markdown drafts, JSON/YAML configs, HTML templates.
- Only use emojis if the user explicitly asks for them.

## When NOT to use
- ❌ .pptx / .docx / .xlsx / .pdf: use dedicated generators (generate_pptx / excel_export / docx_export).
- ❌ A Python file that only prints one value: use \`bash python -c "..."\` directly.
- ❌ Saving to the library: write the file first, then \`library_save\`.
- ❌ Absolute paths or ".." paths.`;

const EDIT_DESCRIPTION = `Performs exact string replacements in files within the conversation working directory.
- You must read the file with \`read_file\` at least once before editing it.
- Strip the line-number prefix of \`read_file\` (6 spaces + line number + arrow → + content): never include it in \`old_str\` or \`new_str\`.
- The edit will FAIL if \`old_str\` is not unique in the file: give more surrounding context, or pass \`replace_all\` to change every occurrence.
- Use the smallest \`old_str\` that is unique, usually 2-4 adjacent lines.
- Use \`replace_all\` for renames across the file.
- Prefer editing existing files to creating new ones. Only use emojis if the user explicitly asks for them.
- Field names: prefer \`old_str\` / \`new_str\`; the pair \`old_string\` / \`new_string\` is accepted as aliases. Pass either pair, not both.

## When NOT to use
- ❌ Rewriting a whole file: use \`write_file\`.
- ❌ \`old_str\` equal to \`new_str\`: a no-op, will be rejected.
- ❌ Library files: copy them into the working directory with \`library_get\` first.`;

const writeSchema = z.strictObject({
  path: z.string().describe("对话工作目录内的相对路径(扁平名或子目录,不能 ..)"),
  content: z.string().describe("文件内容(UTF-8)"),
});

const editSchema = z
  .object({
    path: z.string().describe("对话工作目录内的相对路径"),
    old_str: z.string().optional().describe("要替换的字符串(必须在文件中唯一,除非 replace_all=true)"),
    new_str: z.string().optional().describe("替换后的字符串"),
    old_string: z.string().optional().describe("old_str 的兼容别名,含义相同;优先用 old_str,两者只传一个"),
    new_string: z.string().optional().describe("new_str 的兼容别名,含义相同;优先用 new_str,两者只传一个"),
    replace_all: z.boolean().optional().describe("是否全部替换(默认 false,只替首次)"),
  })
  .superRefine((value, ctx) => {
    if (typeof value.old_str !== "string" && typeof value.old_string !== "string") {
      ctx.addIssue({ code: "custom", message: "required: old_str (string; alias old_string accepted)" });
    }
    if (typeof value.new_str !== "string" && typeof value.new_string !== "string") {
      ctx.addIssue({ code: "custom", message: "required: new_str (string; alias new_string accepted)" });
    }
  });

interface ExistingText {
  kind: TextEncodingKind;
  text: string;
}

export function createWriteFileTool(base: FileToolBase): Tool {
  return {
    name: "write_file",
    description: WRITE_DESCRIPTION,
    inputSchema: writeSchema,
    isConcurrencySafe: false,
    isDestructive: false,
    maxResultChars: 50_000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions: () => Promise.resolve({ allowed: true }),
    async *call(input, ctx) {
      const deps = inWorkdir(base, ctx);
      const relative = trimmedArg(input, "path");
      const content = typeof input.content === "string" ? input.content : "";
      const absolute = await deps.files.resolve(relative, "write");
      if (absolute === null) {
        yield final(`路径无效或越界:${relative}`, true);
        return;
      }
      await ensureParent(deps, absolute);
      const existed = await deps.files.exists(absolute);
      let existing: ExistingText = { kind: "utf-8", text: "" };
      if (existed) {
        const decoded = decodeFile(await deps.files.readFile(absolute));
        if (decoded) existing = { kind: decoded.kind, text: decoded.text };
        const stale = await checkFreshness(deps, absolute, existing.text, true);
        if (stale) {
          yield final(stale, true);
          return;
        }
      }
      await beforeFileChange(ctx, deps.locator, [absolute]);
      const earlier = existed ? deps.readStates.get(absolute) : undefined;
      const written = earlier?.originalLineEnding === "crlf" ? toCrlf(content) : content;
      await deps.files.writeFile(absolute, encodeText(written, existing.kind));
      const lineEnding: LineEnding = earlier?.originalLineEnding ?? (written.includes("\r\n") ? "crlf" : "lf");
      await recordWrite(deps, deps.readStates, absolute, toLf(content), lineEnding);
      yield final(buildWriteResult(relative, existing.text, toLf(content), existed));
    },
  };
}

const QUOTE_FOLDS: Readonly<Record<string, string>> = { "\u2018": "'", "\u2019": "'", "\u201c": '"', "\u201d": '"' };

/** Typographic quotes folded to straight ones; every fold keeps the length. */
export function foldQuotes(text: string): string {
  return text.replace(/[\u2018\u2019\u201c\u201d]/g, (c) => QUOTE_FOLDS[c]!);
}

const OPENERS = new Set([" ", "\t", "\n", "\r", "(", "[", "{", "\u2014", "\u2013"]);
const LETTER = /\p{L}/u;

function opens(text: string, i: number): boolean {
  return i === 0 || OPENERS.has(text.charAt(i - 1));
}

/** The new text with straight quotes turned into the typographic kinds the matched text used. */
export function restyleQuotes(found: string, replacement: string): string {
  const doubles = /[\u201c\u201d]/.test(found);
  const singles = /[\u2018\u2019]/.test(found);
  let out = "";
  for (let i = 0; i < replacement.length; i++) {
    const c = replacement.charAt(i);
    if (c === '"' && doubles) out += opens(replacement, i) ? "\u201c" : "\u201d";
    else if (c === "'" && singles) {
      const between = LETTER.test(replacement.charAt(i - 1)) && LETTER.test(replacement.charAt(i + 1));
      out += between ? "\u2019" : opens(replacement, i) ? "\u2018" : "\u2019";
    } else out += c;
  }
  return out;
}

/** The text of the file that an edit replaces: old itself, or the file's own characters where folded quotes match. */
export function findEditTarget(text: string, old: string): { found: string; folded: boolean } | null {
  if (text.includes(old)) return { found: old, folded: false };
  const at = foldQuotes(text).indexOf(foldQuotes(old));
  if (at < 0) return null;
  return { found: text.slice(at, at + old.length), folded: true };
}

/** Non-overlapping occurrences, searching on after each one. */
export function countOccurrences(text: string, needle: string): number {
  let count = 0;
  for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) count += 1;
  return count;
}

export function createEditFileTool(base: FileToolBase): Tool {
  return {
    name: "edit_file",
    description: EDIT_DESCRIPTION,
    inputSchema: editSchema,
    isConcurrencySafe: false,
    isDestructive: false,
    maxResultChars: 50_000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions: () => Promise.resolve({ allowed: true }),
    async *call(input, ctx) {
      const deps = inWorkdir(base, ctx);
      const pick = (main: string, alias: string): string =>
        typeof input[main] === "string" ? (input[main]) : typeof input[alias] === "string" ? (input[alias]) : "";
      const oldGiven = pick("old_str", "old_string");
      const newGiven = pick("new_str", "new_string");
      const replaceAll = input.replace_all === true;
      if (oldGiven === newGiven) {
        yield final("old_str 与 new_str 一致,无需编辑", true);
        return;
      }
      if (oldGiven === "") {
        yield final("old_str 不能为空", true);
        return;
      }
      const relative = trimmedArg(input, "path");
      const absolute = await deps.files.resolve(relative, "write");
      if (absolute === null) {
        yield final(`路径无效或越界:${relative}`, true);
        return;
      }
      if (!(await deps.files.exists(absolute))) {
        yield final(`文件不存在:${relative}`, true);
        return;
      }
      const info = await statOrNull(deps.files, absolute);
      if (info && info.size > EDIT_MAX_BYTES) {
        yield final(
          `文件过大无法 edit_file:${relative}(${formatByteSize(info.size)} > ${formatByteSize(EDIT_MAX_BYTES)})。\n` +
            "改用 write_file 整文件重写,或用 bash python 流式处理大文件。",
          true,
        );
        return;
      }
      const decoded = decodeFile(await deps.files.readFile(absolute));
      if (!decoded) {
        yield final(`文件不是文本(无法 UTF-8/UTF-16 解码):${relative}`, true);
        return;
      }
      const text = decoded.text;
      const old = toLf(oldGiven);
      const stale = await checkFreshness(deps, absolute, text, true);
      if (stale) {
        yield final(stale, true);
        return;
      }
      const target = findEditTarget(text, old);
      if (!target) {
        yield final("old_str 在文件中找不到,可能空白不一致;先 read_file 看现状再调整 old_str", true);
        return;
      }
      const occurrences = countOccurrences(text, target.found);
      if (occurrences > 1 && !replaceAll) {
        yield final(
          `old_str 在文件中出现 ${occurrences} 次,不唯一。加更多上下文让 old_str 唯一,或传 replace_all=true 全部替换`,
          true,
        );
        return;
      }
      const replacement = target.folded ? restyleQuotes(target.found, toLf(newGiven)) : toLf(newGiven);
      // split/join and a function replacement both insert the text literally ("$&" stays "$&").
      const result = replaceAll
        ? text.split(target.found).join(replacement)
        : text.replace(target.found, () => replacement);
      const written = decoded.lineEnding === "crlf" ? toCrlf(result) : result;
      await beforeFileChange(ctx, deps.locator, [absolute]);
      await deps.files.writeFile(absolute, encodeText(written, decoded.kind));
      await recordWrite(deps, deps.readStates, absolute, result, decoded.lineEnding);
      yield final(buildWriteResult(relative, text, result, true, replaceAll ? occurrences : 1));
    },
  };
}
