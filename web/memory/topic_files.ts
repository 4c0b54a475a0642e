// The memory folder on disk: one Markdown topic file per memory, with a small
// front-matter header, and the generated index "MEMORY.md". The pure parts
// (file names, quoting, the text of a file and of the index) are separate from
// the reads and writes, which go through a small file-system interface.
import { fs as platformFs } from "../platform";
import { memoryTypeLabel, type MemoryRecord } from "./types";

/** The file operations the memory folder needs (the host's file service in the application). */
export interface MemoryFs {
  exists(path: string): Promise<boolean>;
  mkdir(path: string, options: { recursive?: boolean }): Promise<void>;
  readDir(path: string): Promise<{ name: string; isFile: boolean }[]>;
  readTextFile(path: string): Promise<string>;
  writeTextFile(path: string, contents: string): Promise<void>;
  remove(path: string): Promise<void>;
}

export const hostMemoryFs: MemoryFs = {
  exists: (p) => platformFs.exists(p),
  mkdir: (p, o) => platformFs.mkdir(p, o),
  readDir: (p) => platformFs.readDir(p),
  readTextFile: (p) => platformFs.readTextFile(p),
  writeTextFile: (p, c) => platformFs.writeTextFile(p, c),
  remove: (p) => platformFs.remove(p),
};

export const INDEX_FILE = "MEMORY.md";
export const TOPICS_FOLDER = "topics";

const NAME_MAX_CHARS = 80;

/** A memory name as a file name (without ".md"). */
export function sanitizeFileName(name: string): string {
  let out = name.trim();
  out = out.replace(/[\\/:*?"<>|]/g, "-");
  // eslint-disable-next-line no-control-regex
  out = out.replace(/[\u0000-\u001f]/g, "");
  out = out.replace(/^[.\s]+|[.\s]+$/g, "");
  out = out.replace(/-+/g, "-");
  // A name of nothing but replaced characters says nothing either.
  if (out === "" || out === "-") return "memory";
  const chars = Array.from(out);
  return chars.length > NAME_MAX_CHARS ? chars.slice(0, NAME_MAX_CHARS).join("") : out;
}

const BARE_VALUE = /^[A-Za-z0-9_\-\u4e00-\u9fff]+$/;

/** A header value as written: bare, `""`, or quoted with backslashes and quotes escaped. */
export function quoteHeaderValue(value: string): string {
  // A line break would end the header line; it is written as a space.
  const oneLine = value.replace(/\r?\n|\r/g, " ");
  if (oneLine === "") return '""';
  if (BARE_VALUE.test(oneLine)) return oneLine;
  return `"${oneLine.replace(/\\/g, "\\\\").replace(/"/g, '\\"')}"`;
}

/** A header value as read: a quoted one loses its quotes and escapes. */
export function unquoteHeaderValue(value: string): string {
  if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) {
    return value.slice(1, -1).replace(/\\(["\\])/g, "$1");
  }
  return value;
}

/** The fields a topic file holds. */
export type TopicFields = Pick<MemoryRecord, "id" | "name" | "description" | "type" | "pinned" | "createdAt" | "updatedAt" | "content">;

export function formatTopicFile(m: TopicFields): string {
  return [
    "---",
    `id: ${m.id}`,
    `name: ${quoteHeaderValue(m.name)}`,
    `description: ${quoteHeaderValue(m.description)}`,
    `type: ${quoteHeaderValue(m.type)}`,
    `pinned: ${m.pinned ? "true" : "false"}`,
    `createdAt: ${m.createdAt}`,
    `updatedAt: ${m.updatedAt}`,
    "---",
    "",
    `${m.content.trim()}\n`,
  ].join("\n");
}

function timeValue(value: string | undefined, now: number): number {
  const n = Number(value);
  return value === undefined || !Number.isFinite(n) || n === 0 ? now : n;
}

/** The record of a topic file's text, or null when the text is not a topic file. */
export function parseTopicFile(raw: string, now = Date.now()): TopicFields | null {
  const text = raw.startsWith("\uFEFF") ? raw.slice(1) : raw;
  if (!text.startsWith("---")) return null;
  const close = text.indexOf("\n---", 3);
  if (close < 0) return null;
  const header = text.slice(3, close).trim();
  const body = text.slice(close + 4).trim();
  const values = new Map<string, string>();
  for (const line of header.split(/\r?\n/)) {
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    values.set(line.slice(0, colon).trim(), unquoteHeaderValue(line.slice(colon + 1).trim()));
  }
  const id = values.get("id") ?? "";
  const name = values.get("name") ?? "";
  if (id === "" || name === "") return null;
  return {
    id,
    name,
    description: values.get("description") ?? "",
    type: values.get("type") || "user",
    pinned: values.get("pinned") === "true",
    createdAt: timeValue(values.get("createdAt"), now),
    updatedAt: timeValue(values.get("updatedAt"), now),
    content: body,
  };
}

/** One memory as the index lists it. */
export type IndexEntry = Pick<MemoryRecord, "name" | "description" | "type" | "pinned" | "updatedAt"> & { filePath: string };

const EMPTY_INDEX = [
  "# 我的长期记忆",
  "",
  "*（当前还没有 memory。AI 会在你明确表达偏好/项目背景/工作习惯时自动保存。）*",
  "",
].join("\n");

/** The text of "MEMORY.md" for the memories that have files, in the order the database returns them. */
export function formatIndex(entries: readonly IndexEntry[]): string {
  if (entries.length === 0) return EMPTY_INDEX;
  const groups = new Map<string, IndexEntry[]>();
  for (const e of entries) {
    const group = groups.get(e.type);
    if (group) group.push(e);
    else groups.set(e.type, [e]);
  }
  const lines = [
    "# 我的长期记忆",
    "",
    "> AI 在对话中识别到值得长期记住的偏好 / 项目背景 / 工作习惯时自动保存到这里。",
    "> 每条 memory 是 `topics/` 下的一个 `.md` 文件，可以直接用文件管理器编辑（改完下次对话生效）。",
    "",
  ];
  for (const [type, group] of groups) {
    const sorted = [...group].sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.updatedAt - a.updatedAt);
    lines.push(`## ${memoryTypeLabel(type)}（${sorted.length}）`, "");
    for (const e of sorted) lines.push(`- [${e.pinned ? "📌 " : ""}${e.name}](./${e.filePath}) — ${e.description}`);
    lines.push("");
  }
  return lines.join("\n");
}

/** The files of one memory folder. */
export class MemoryFolder {
  constructor(
    readonly root: string,
    private readonly files: MemoryFs = hostMemoryFs,
  ) {}

  /** The absolute path of a path relative to the folder. */
  resolve(relative: string): string {
    return `${this.root}/${relative}`;
  }

  exists(relative: string): Promise<boolean> {
    return this.files.exists(this.resolve(relative));
  }

  /** Writes the topic file, creating the folders on its way. */
  async writeTopic(relative: string, fields: TopicFields): Promise<void> {
    const full = this.resolve(relative);
    const parent = full.slice(0, full.lastIndexOf("/"));
    if (!(await this.files.exists(parent))) await this.files.mkdir(parent, { recursive: true });
    await this.files.writeTextFile(full, formatTopicFile(fields));
  }

  /** The topic file's record; null when it is missing, unreadable (logged) or not a topic file. */
  async readTopic(relative: string): Promise<TopicFields | null> {
    const full = this.resolve(relative);
    try {
      if (!(await this.files.exists(full))) return null;
      return parseTopicFile(await this.files.readTextFile(full));
    } catch (err) {
      console.warn(`[memory-files] 读 ${relative} 失败:`, err);
      return null;
    }
  }

  /** Removes a topic file; a missing one is fine, a failure is logged. */
  async removeTopic(relative: string): Promise<void> {
    const full = this.resolve(relative);
    try {
      if (await this.files.exists(full)) await this.files.remove(full);
    } catch (err) {
      console.warn(`[memory-files] 删 ${relative} 失败:`, err);
    }
  }

  /** "topics/<file>" for each ".md" file of the topics folder; nothing when it is missing or cannot be read (logged). */
  async listTopics(): Promise<string[]> {
    const dir = this.resolve(TOPICS_FOLDER);
    try {
      if (!(await this.files.exists(dir))) return [];
      const entries = await this.files.readDir(dir);
      return entries.filter((e) => e.isFile && e.name.toLowerCase().endsWith(".md")).map((e) => `${TOPICS_FOLDER}/${e.name}`);
    } catch (err) {
      console.warn("[memory-files] 扫 topics 失败:", err);
      return [];
    }
  }

  async writeIndex(text: string): Promise<void> {
    if (!(await this.files.exists(this.root))) await this.files.mkdir(this.root, { recursive: true });
    await this.files.writeTextFile(this.resolve(INDEX_FILE), text);
  }
}
