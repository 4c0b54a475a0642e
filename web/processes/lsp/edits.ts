// Text edits and workspace edits of a language server applied to the files on disk.
import type { WorkdirFiles } from "../../engine/workdir_files";
import { isScopeRefusal } from "../../engine/workdir_files";
import { path } from "../../platform";
import { fileUriToPath } from "./uri";

/** The file calls an edit makes: the conversation's, bound to its working folder. */
export type EditFiles = Pick<WorkdirFiles, "readTextFile" | "writeTextFile">;

export interface LspPosition {
  line?: number;
  character?: number;
}
export interface LspRange {
  start?: LspPosition;
  end?: LspPosition;
}
export interface LspTextEdit {
  range?: LspRange;
  newText?: string;
}

export interface WorkspaceEditOutcome {
  filesChanged: string[];
  editsCount: number;
  error?: string;
}

const LINE_BREAK = /\r?\n/;

/** The line break a text uses: that of its first line break ("\n" for a text without one). */
export function lineBreakOf(text: string): "\n" | "\r\n" {
  const first = text.indexOf("\n");
  return first > 0 && text[first - 1] === "\r" ? "\r\n" : "\n";
}

/**
 * The text with the edits applied. Edits apply from the end of the text backwards, those at
 * one start in their given order; every line break of the result is the text's own
 * (`lineBreakOf`), and a text that ended with a line break still does.
 */
export function applyTextEdits(text: string, edits: readonly LspTextEdit[]): string {
  const startOf = (e: LspTextEdit) => [e.range?.start?.line ?? 0, e.range?.start?.character ?? 0] as const;
  const sorted = [...edits].sort((a, b) => {
    const [la, ca] = startOf(a);
    const [lb, cb] = startOf(b);
    return lb - la || cb - ca;
  });
  let lines = text.split(LINE_BREAK);
  for (const edit of sorted) {
    const start = edit.range?.start;
    const end = edit.range?.end ?? start;
    if (typeof start?.line !== "number") continue;
    const startLine = start.line;
    if (startLine < 0 || startLine >= lines.length) continue;
    const endLine = typeof end?.line === "number" ? end.line : startLine;
    const joined =
      lines[startLine]!.slice(0, start.character ?? 0) + (edit.newText ?? "") + (lines[endLine] ?? "").slice(end?.character ?? 0);
    lines = [...lines.slice(0, startLine), ...joined.split(LINE_BREAK), ...lines.slice(endLine + 1)];
  }
  const eol = lineBreakOf(text);
  let out = lines.join(eol);
  if (text.endsWith("\n") && !out.endsWith("\n")) out += eol;
  return out;
}

/** Called with the files an edit is about to write, before any of them is written. */
export type BeforeEditWrite = (paths: string[]) => Promise<void>;

/**
 * Reads the file, applies the edits and writes it back, both through the working folder's
 * file calls: a link that leads out of it (one swapped in after a check included) is refused.
 */
export async function applyTextEditsToFile(filePath: string, edits: readonly LspTextEdit[], files: EditFiles): Promise<void> {
  const text = await files.readTextFile(filePath);
  await files.writeTextFile(filePath, applyTextEdits(text, edits));
}

/** Whether `candidate` is `root` or lies below it, whole components compared, letters with their case. */
export function isAtOrBelow(root: string, candidate: string): boolean {
  const base = root === "/" ? root : root.replace(/\/+$/, "");
  if (candidate === base) return true;
  return candidate.startsWith(base === "/" ? "/" : base + "/");
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * Applies a rename's workspace edit inside `root`, the folder `files` are bound to. The first
 * file outside the root stops the work; files already written stay written.
 */
export async function applyWorkspaceEdit(
  answer: unknown,
  root: string,
  files: EditFiles,
  beforeWrite: BeforeEditWrite = () => Promise.resolve(),
): Promise<WorkspaceEditOutcome> {
  const outcome: WorkspaceEditOutcome = { filesChanged: [], editsCount: 0 };
  if (!isObject(answer)) return { ...outcome, error: "server 未返 WorkspaceEdit" };
  const fileEdits: { uri: string; edits: LspTextEdit[] }[] = [];
  const { documentChanges, changes } = answer;
  if (Array.isArray(documentChanges) && documentChanges.length > 0) {
    for (const change of documentChanges as unknown[]) {
      if (!isObject(change) || !isObject(change.textDocument) || !Array.isArray(change.edits)) continue;
      const uri = change.textDocument.uri;
      fileEdits.push({ uri: typeof uri === "string" ? uri : "", edits: change.edits as LspTextEdit[] });
    }
  } else if (isObject(changes)) {
    for (const [uri, edits] of Object.entries(changes)) fileEdits.push({ uri, edits: Array.isArray(edits) ? (edits as LspTextEdit[]) : [] });
  } else {
    return { ...outcome, error: "WorkspaceEdit 无 documentChanges 或 changes" };
  }
  // The files up to the first one outside the root are written; all of them are handed to
  // `beforeWrite` first.
  const writes: { file: string; edits: LspTextEdit[] }[] = [];
  let refusal: string | undefined;
  for (const { uri, edits } of fileEdits) {
    const target = fileUriToPath(uri);
    // A path that walks out with ".." is judged by where it leads.
    const resolved = target.startsWith("/") ? await path.normalize(target) : target;
    if (!target.startsWith("/") || !isAtOrBelow(root, resolved)) {
      refusal = `拒应用：edit 涉及 workspace 外文件 ${target}`;
      break;
    }
    writes.push({ file: resolved, edits });
  }
  if (writes.length > 0) await beforeWrite([...new Set(writes.map((w) => w.file))]);
  for (const { file, edits } of writes) {
    try {
      await applyTextEditsToFile(file, edits, files);
    } catch (err) {
      if (!isScopeRefusal(err)) throw err;
      return { ...outcome, error: `拒应用：edit 涉及 workspace 外文件 ${file}` };
    }
    outcome.filesChanged.push(file);
    outcome.editsCount += edits.length;
  }
  return refusal === undefined ? outcome : { ...outcome, error: refusal };
}
