// `read_file`, `list_files` and `find_files`: the model looks at the working
// folder without changing it.
import { z } from "zod";
import type { Tool } from "../../engine/tool";
import { decodeFile, formatByteSize, formatLineNumbered, numberLines, sniffBinaryType, splitLines } from "./codec";
import { final, inWorkdir, resolveFolder, trimmedArg, type FileToolBase, mapOrdered } from "./common";
import { statOrNull } from "./file_service";
import { compileGlob } from "./glob";
import { HIDDEN_SEGMENT, childPath, childRelative, hasSegment, walkWorkdirFiles } from "./walk";

export const READ_WHOLE_MAX_BYTES = 10 * 1024 * 1024;
export const FIND_MAX_HITS = 500;

const allowed = () => Promise.resolve({ allowed: true });
const noApproval = () => Promise.resolve(false);

const READ_DESCRIPTION = `Reads a text file of the conversation working directory.
- \`path\` must be relative to the working directory. Absolute paths or \`..\` escapes are rejected by the sandbox.
- By default the whole file is read; pass \`offset\` (0-based line) and \`limit\` to read one page of a long file.
- **Results are returned using cat -n format**, with line numbers starting at 1 (or \`offset + 1\` for paged reads), for example:
     1→import { foo } from 'bar'
  Strip the "N→" prefix (6 columns, line number, arrow) before passing text to \`edit_file\`.
- Binary files come back as a placeholder summary (not base64).
- Directories are not readable: use \`list_files\`.
- Output is truncated near 100K characters: page larger files with offset/limit.

## When NOT to use
- ❌ Files of the library: use \`library_get\` / \`library_list\`.
- ❌ Searching file contents: use \`grep_files\`.
- ❌ Searching the library: use \`library_search\`.`;

const LIST_DESCRIPTION = `Lists a folder of the conversation working directory.
- An empty \`path\`, "." or "./" lists the root.
- Not recursive unless \`recursive: true\` (use sparingly on large workdirs).
- One entry a line: its type, its path relative to the working directory, and the size of files.

## When NOT to use
- ❌ The library: use \`library_list\`.
- ❌ Finding files by name pattern: use \`find_files\`.
- ❌ Searching file contents: use \`grep_files\`.`;

const FIND_DESCRIPTION = `Finds files of the conversation working directory by glob pattern, such as "**/*.js", "assets/**" or "*.{md,txt}".
- The glob is matched against the whole path relative to the working directory (\`*\` never crosses "/"; \`**/\` spans folders).
- **Returns matching relative paths sorted by modification time (most recently modified first).**
- Optional \`path\`: the sub-folder to start from.
- Capped at 500 results — refine the glob if you need more.

## When NOT to use
- ❌ The library: use \`library_list\` / \`library_search\`.
- ❌ A path you already know: use \`read_file\`.
- ❌ Searching file contents: use \`grep_files\`.
- ❌ Open-ended multi-round searches — use the Agent tool for orchestration.`;

const readSchema = z.strictObject({
  path: z.string().describe("对话工作目录内的相对路径(扁平名或子目录,不能 ..)"),
  offset: z.number().int().min(0).optional().describe("从第几行开始读(0-based,默认 0)"),
  limit: z.number().int().min(1).optional().describe("读多少行(默认到末尾)"),
});

const listSchema = z.strictObject({
  path: z.string().optional().describe("可选:对话工作目录内的子目录相对路径(默认 cwd 自身)"),
  recursive: z.boolean().optional().describe("是否递归列举所有层(默认 false)"),
});

const findSchema = z.strictObject({
  glob: z.string().describe("glob 模式(`*`、`**`、`?`、`{a,b}`),例:`**/*.csv`"),
  path: z.string().optional().describe("可选:起点子目录(默认 cwd 自身)"),
});

function binaryPlaceholder(relative: string, bytes: Uint8Array): string {
  const type = sniffBinaryType(relative, bytes);
  return [
    `【二进制文件】${relative}`,
    `大小: ${bytes.length} 字节`,
    `推测类型: ${type ?? "未知(无法从扩展名/魔数识别)"}`,
    "注:read_file 仅返回文本内容。二进制需要借助专门工具处理(如有 image_recognize / pdf_parse 等);本工具不返 base64 给 AI(LLM 不能消费 base64,且会撑爆 context)。",
  ].join("\n");
}

export function createReadFileTool(base: FileToolBase): Tool {
  return {
    name: "read_file",
    description: READ_DESCRIPTION,
    inputSchema: readSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 100_000,
    requiresApproval: noApproval,
    checkPermissions: allowed,
    async *call(input, ctx) {
      const deps = inWorkdir(base, ctx);
      const relative = trimmedArg(input, "path");
      const offset = typeof input.offset === "number" ? input.offset : undefined;
      const limit = typeof input.limit === "number" ? input.limit : undefined;
      const absolute = await deps.files.resolve(relative);
      if (absolute === null) {
        yield final(`路径无效或越界:${relative}(必须是 conv dir 内的相对路径)`, true);
        return;
      }
      if (!(await deps.files.exists(absolute))) {
        yield final(`文件不存在:${relative}`, true);
        return;
      }
      const paged = (offset !== undefined && offset > 0) || limit !== undefined;
      if (!paged) {
        const info = await statOrNull(deps.files, absolute);
        if (info && info.size > READ_WHOLE_MAX_BYTES) {
          yield final(
            `文件过大:${relative}(${formatByteSize(info.size)} > ${formatByteSize(READ_WHOLE_MAX_BYTES)})。\n` +
              "用 offset + limit 分段读(按行号),或用 grep_files / find_files 先定位再精读。",
            true,
          );
          return;
        }
      }
      const bytes = await deps.files.readFile(absolute);
      const decoded = decodeFile(bytes);
      if (!decoded) {
        yield final(binaryPlaceholder(relative, bytes));
        return;
      }
      const mtime = (await statOrNull(deps.files, absolute))?.mtime ?? 0;
      deps.readStates.set(absolute, {
        mtime,
        content: decoded.text,
        partial: paged,
        originalLineEnding: decoded.lineEnding,
      });
      if (!paged) {
        yield final(formatLineNumbered(decoded.text, 1));
        return;
      }
      const lines = splitLines(decoded.text);
      const first = Math.min(Math.max(offset ?? 0, 0), lines.length);
      const end = limit === undefined ? lines.length : Math.min(Math.max(first + limit, 0), lines.length);
      const header = `【${relative} 第 ${first + 1}-${end} 行 / 共 ${lines.length} 行】`;
      const page = numberLines(lines.slice(first, end), first + 1);
      yield final(page === "" ? `${header}\n` : `${header}\n${page}`);
    },
  };
}

interface ListEntry {
  relative: string;
  folder: boolean;
  size: number;
}

const byLocale = (a: string, b: string): number => a.localeCompare(b);

export function createListFilesTool(base: FileToolBase): Tool {
  return {
    name: "list_files",
    description: LIST_DESCRIPTION,
    inputSchema: listSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 5000,
    requiresApproval: noApproval,
    checkPermissions: allowed,
    async *call(input, ctx) {
      const deps = inWorkdir(base, ctx);
      const relative = trimmedArg(input, "path");
      const recursive = input.recursive === true;
      const folder = await resolveFolder(deps, relative);
      if (!folder) {
        yield final(`路径无效或越界:${relative}`, true);
        return;
      }
      if (!(await deps.files.exists(folder.absolute))) {
        yield final(`目录不存在:${relative}`, true);
        return;
      }
      const entries: ListEntry[] = [];
      const walk = async (absolute: string, rel: string, top: boolean): Promise<void> => {
        // The listed folder's own failure reaches the model; below it a folder that cannot be listed is passed over.
        const listing = top ? await deps.files.readDir(absolute) : await deps.files.readDir(absolute).catch(() => []);
        for (const entry of listing) {
          if (ctx.signal.aborted) return;
          if (entry.isSymlink) continue;
          const childAbs = childPath(absolute, entry.name);
          const childRel = childRelative(rel, entry.name);
          if (entry.isDirectory) {
            entries.push({ relative: childRel, folder: true, size: 0 });
            if (recursive && !hasSegment(childRel, HIDDEN_SEGMENT)) await walk(childAbs, childRel, false);
          } else if (entry.isFile) {
            entries.push({ relative: childRel, folder: false, size: (await statOrNull(deps.files, childAbs))?.size ?? 0 });
          }
        }
      };
      await walk(folder.absolute, folder.relative, true);
      const shown = entries.filter((e) => !hasSegment(e.relative, HIDDEN_SEGMENT));
      shown.sort((a, b) => byLocale(a.relative, b.relative));
      const title = folder.relative === "" ? "# 对话工作目录/" : `# ${folder.relative}/`;
      const lines = [recursive ? `${title} (递归)` : title];
      for (const e of shown) {
        lines.push(e.folder ? `- dir: ${e.relative}/` : `- file: ${e.relative} · ${formatByteSize(e.size)}`);
      }
      if (shown.length === 0) lines.push("(空)");
      else {
        const files = shown.filter((e) => !e.folder).length;
        lines.push("", `共 ${files} 个文件,${shown.length - files} 个子目录`);
      }
      yield final(lines.join("\n"));
    },
  };
}

interface Hit {
  relative: string;
  size: number;
  mtime: number;
}

const FIND_STAT_BATCH = 32;

export function createFindFilesTool(base: FileToolBase): Tool {
  return {
    name: "find_files",
    description: FIND_DESCRIPTION,
    inputSchema: findSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 50_000,
    requiresApproval: noApproval,
    checkPermissions: (input) =>
      Promise.resolve(trimmedArg(input, "glob") === "" ? { allowed: false, denyReason: "glob 不能为空" } : { allowed: true }),
    async *call(input, ctx) {
      const deps = inWorkdir(base, ctx);
      const glob = trimmedArg(input, "glob");
      const relative = trimmedArg(input, "path");
      const folder = await resolveFolder(deps, relative);
      if (!folder) {
        yield final(`path 无效或越界:${relative}`, true);
        return;
      }
      if (!(await deps.files.exists(folder.absolute))) {
        yield final(`路径不存在:${relative}`, true);
        return;
      }
      const matcher = compileGlob(glob);
      if (!matcher) {
        yield final(`glob 模式不合法:${glob}`, true);
        return;
      }
      const hits: Hit[] = [];
      let batch: { absolute: string; relative: string }[] = [];
      // Stats of one batch overlap; hits keep walk order.
      const flush = async () => {
        const infos = await mapOrdered(batch, 8, (f) => statOrNull(deps.files, f.absolute));
        batch.forEach((f, i) => {
          const info = infos[i];
          if (info && hits.length < FIND_MAX_HITS) hits.push({ relative: f.relative, size: info.size, mtime: info.mtime || 0 });
        });
        batch = [];
      };
      await walkWorkdirFiles(
        deps.files,
        folder,
        async (absolute, rel) => {
          if (hits.length >= FIND_MAX_HITS) return "stop";
          if (hasSegment(rel, HIDDEN_SEGMENT) || !matcher.test(rel)) return;
          batch.push({ absolute, relative: rel });
          if (batch.length >= FIND_STAT_BATCH) await flush();
        },
        ctx.signal,
      );
      if (batch.length > 0 && hits.length < FIND_MAX_HITS) await flush();
      hits.sort((a, b) => b.mtime - a.mtime || byLocale(a.relative, b.relative));
      const capped = hits.length >= FIND_MAX_HITS;
      const pathPart = relative === "" ? "" : ` path=${relative}`;
      const lines = [`# find_files glob=${glob}${pathPart} (${hits.length} 命中${capped ? "+" : ""}，按修改时间倒序)`];
      for (const h of hits) lines.push(`- ${h.relative} · ${formatByteSize(h.size)}`);
      if (hits.length === 0) lines.push("(无命中)");
      if (capped) lines.push("", `⚠️ 命中超过 ${FIND_MAX_HITS} 条已截断;用更精的 glob 缩小`);
      yield final(lines.join("\n"));
    },
  };
}
