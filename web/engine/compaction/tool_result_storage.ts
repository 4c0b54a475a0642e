// Tool results too large for the history: written to a file under
// `<Documents>/kelvro/tool-results/<conversation>/<call>.txt`, previewed to the
// model, and read back in slices by `read_tool_result`. Files are never deleted
// by the program. Lengths count UTF-16 code units.
import type { PersistResult, ToolResultStorage as PersistPort } from "../compaction_types";
import { fs, path } from "../../platform";

/** The root folder below the documents folder. */
export const TOOL_RESULTS_DIR = ["kelvro", "tool-results"] as const;
export const PREVIEW_CHARS = 4000;
/**
 * The most of one result that is written to its file (8 Mi UTF-16 units): written as JSON
 * text, even a result of control characters (six bytes each) stays well inside the host's
 * frame limit. The rest of a longer result is left out, and the file says so at its end.
 */
export const MAX_PERSISTED_CHARS = 8 * 1024 * 1024;
/** A line break before this position is too early to cut the preview at. */
const PREVIEW_MIN_BREAK = 2000;

const UNSAFE_NAME_CHARS = /[/\\:*?"<>|]/g;

/**
 * The file-system name of a conversation id or a call id: every slash,
 * backslash, colon, asterisk, question mark, double quote, less-than,
 * greater-than and vertical bar becomes "_", and blanks at both ends go. A name
 * that would then be empty, "." or ".." (which would leave the folder it names)
 * has its dots replaced too, so it always names an entry inside its folder.
 */
export function toolResultFileName(id: string): string {
  const name = id.replace(UNSAFE_NAME_CHARS, "_").trim();
  if (name === "") return "_";
  return /^\.+$/.test(name) ? name.replace(/\./g, "_") : name;
}

/** "<n> 字符", "<n/1024>K 字符" or "<n/1048576>M 字符". */
export function formatCharCount(n: number): string {
  if (n < 1024) return `${n} 字符`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)}K 字符`;
  return `${(n / (1024 * 1024)).toFixed(1)}M 字符`;
}

/** The preview of a content: whole up to 4000 characters, else cut at a late line break or at 4000. */
export function previewOf(content: string): { preview: string; hasMore: boolean } {
  if (content.length <= PREVIEW_CHARS) return { preview: content, hasMore: false };
  const lastBreak = content.lastIndexOf("\n", PREVIEW_CHARS);
  const end = lastBreak > PREVIEW_MIN_BREAK ? lastBreak : PREVIEW_CHARS;
  return { preview: content.slice(0, end), hasMore: true };
}

/** The mark that ends the file of a result cut at MAX_PERSISTED_CHARS. */
export function persistedCutMark(totalChars: number, storedChars: number): string {
  return `\n[工具结果过大:共 ${totalChars} 字符,超过落盘上限,只保存了前 ${storedChars} 字符,之后的内容未保存]`;
}

/** The line that names the file of a persisted result. */
function persistedLine(result: PersistResult): string {
  if (result.storedChars === undefined)
    return `工具输出过大(${formatCharCount(result.totalChars)}),完整内容已落盘:${result.filePath}`;
  return `工具输出过大(${formatCharCount(result.totalChars)}),超过落盘上限,只保存了前 ${formatCharCount(result.storedChars)},之后的输出未保存:${result.filePath}`;
}

/** The text the model gets in place of a persisted result. */
export function buildPreviewMessage(result: PersistResult): string {
  const lines = [
    "<persisted-output>",
    persistedLine(result),
    "若以下预览不足以回答问题,**主动调 read_tool_result(filepath, offset?, length?)** 按需读取片段。",
    "",
    `预览(前 ${formatCharCount(PREVIEW_CHARS)}):`,
    result.preview,
  ];
  if (result.hasMore) lines.push("...(已截至预览大小,完整版见上方文件 — 后续字符用 offset 读)");
  lines.push("</persisted-output>");
  return lines.join("\n");
}

/** The start of a text, at most `limit` units long, not ending inside a surrogate pair. */
function cutAtCharacter(text: string, limit: number): string {
  const code = text.charCodeAt(limit - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? limit - 1 : limit);
}

/** What the storage needs of the host: the documents folder, path arithmetic and files. */
export interface ToolResultFiles {
  documentDir(): Promise<string>;
  join(...parts: string[]): Promise<string>;
  /** Absolute, with "." and ".." folded. */
  resolve(p: string): Promise<string>;
  mkdirAll(p: string): Promise<void>;
  exists(p: string): Promise<boolean>;
  writeTextFile(p: string, contents: string): Promise<void>;
  rename(from: string, to: string): Promise<void>;
  readTextFile(p: string): Promise<string>;
}

/** The host's path and file services. */
export const hostToolResultFiles: ToolResultFiles = {
  documentDir: path.documentDir,
  join: path.join,
  resolve: (p) => path.resolve(p),
  mkdirAll: (p) => fs.mkdir(p, { recursive: true }),
  exists: fs.exists,
  writeTextFile: (p, contents) => fs.writeTextFile(p, contents),
  rename: fs.rename,
  readTextFile: fs.readTextFile,
};

export class ToolResultStorage implements PersistPort {
  readonly #files: ToolResultFiles;
  #root: Promise<string> | null = null;

  constructor(files: ToolResultFiles = hostToolResultFiles) {
    this.#files = files;
  }

  /** The root folder, computed once (a failed computation is tried again next time). */
  root(): Promise<string> {
    if (!this.#root) {
      const computing = this.#files.documentDir().then((docs) => this.#files.join(docs, ...TOOL_RESULTS_DIR));
      computing.catch(() => {
        if (this.#root === computing) this.#root = null;
      });
      this.#root = computing;
    }
    return this.#root;
  }

  /** The folder of one conversation's results (the shell tool keeps its output files there too). */
  async conversationDir(conversationId: string): Promise<string> {
    return this.#files.join(await this.root(), toolResultFileName(conversationId));
  }

  async persist(args: { conversationId: string; toolUseId: string; content: string }): Promise<PersistResult> {
    const dir = await this.conversationDir(args.conversationId);
    await this.#files.mkdirAll(dir);
    const filePath = await this.#files.join(dir, `${toolResultFileName(args.toolUseId)}.txt`);
    const total = args.content.length;
    const cut = total > MAX_PERSISTED_CHARS ? cutAtCharacter(args.content, MAX_PERSISTED_CHARS) : null;
    if (!(await this.#files.exists(filePath))) {
      const temporary = `${filePath}.tmp`;
      await this.#files.writeTextFile(temporary, cut === null ? args.content : cut + persistedCutMark(total, cut.length));
      await this.#files.rename(temporary, filePath);
    }
    return {
      filePath,
      totalChars: total,
      ...previewOf(args.content),
      ...(cut === null ? {} : { storedChars: cut.length }),
    };
  }

  buildPreviewMessage(result: PersistResult): string {
    return buildPreviewMessage(result);
  }

  /** A slice of a file below the root; fails with the text the tool reports. */
  async readSlice(args: { filepath: string; offset?: number; length?: number }): Promise<string> {
    const root = await this.root();
    const absolute = await this.#files.resolve(args.filepath.replace(/\\/g, "/"));
    const normalizedRoot = root.replace(/\/+$/, "");
    if (!absolute.startsWith(`${normalizedRoot}/`)) {
      throw new Error(`只允许读取落盘工具结果目录(${root})下的文件,拒绝:${args.filepath}`);
    }
    if (!(await this.#files.exists(absolute))) throw new Error(`文件不存在:${args.filepath}`);
    const text = await this.#files.readTextFile(absolute);
    const total = text.length;
    const start = clamp(Math.trunc(args.offset ?? 0), 0, total);
    const count = args.length === undefined ? total - start : clamp(Math.trunc(args.length), 0, total - start);
    return text.slice(start, start + count);
  }
}

function clamp(n: number, low: number, high: number): number {
  if (Number.isNaN(n)) return low;
  return Math.min(Math.max(n, low), high);
}
