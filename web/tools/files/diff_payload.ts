// The machine-readable summary of one file change that the write and edit tools
// append to their result text between "<kv:diff>" markers, and its expansion
// into display rows for the chat's diff card.
import { structuredPatch } from "diff";

/** One hunk of a unified diff. */
export interface DiffHunk {
  /** First old line covered, from 1; for a hunk covering no old line, the old line before which its lines go. */
  readonly oldStart: number;
  readonly oldLines: number;
  /** First new line covered, from 1; for a hunk covering no new line, the new line before which the removed lines stood. */
  readonly newStart: number;
  readonly newLines: number;
  /** Each line with its prefix " ", "+" or "-", without its final "\n"; "\ No newline at end of file" after an unterminated line. */
  readonly lines: readonly string[];
}

export type DiffPayloadStatus = "noop" | "update" | "create" | "delete";

/** One file change: the path as the tool reports it, the kind of change, the hunks and the counts. */
export interface DiffPayload {
  readonly filePath: string;
  readonly status: DiffPayloadStatus;
  readonly hunks: readonly DiffHunk[];
  readonly addCount: number;
  readonly delCount: number;
  /** Only for "create": the whole new text. */
  readonly newFilePreview?: string;
}

/** One display row of a hunk. */
export interface DiffRow {
  readonly kind: "add" | "del" | "context";
  readonly oldLine: number | null;
  readonly newLine: number | null;
  readonly text: string;
}

export const DIFF_OPEN_MARKER = "<kv:diff>";
export const DIFF_CLOSE_MARKER = "</kv:diff>";

const CONTEXT_LINES = 3;
const STATUSES: readonly string[] = ["noop", "update", "create", "delete"];

/** Lines added and removed over all hunks. */
export function countHunkLines(hunks: readonly DiffHunk[]): { addCount: number; delCount: number } {
  let addCount = 0;
  let delCount = 0;
  for (const hunk of hunks) {
    for (const line of hunk.lines) {
      if (line.startsWith("+")) addCount += 1;
      else if (line.startsWith("-")) delCount += 1;
    }
  }
  return { addCount, delCount };
}

function hunksBetween(oldText: string, newText: string): DiffHunk[] {
  const patch = structuredPatch("", "", oldText, newText, undefined, undefined, { context: CONTEXT_LINES });
  return patch.hunks.map((h) => ({
    oldStart: h.oldStart,
    oldLines: h.oldLines,
    newStart: h.newStart,
    newLines: h.newLines,
    lines: [...h.lines],
  }));
}

/** A "noop" payload for identical texts, otherwise an "update" with hunks of 3 context lines. */
export function buildUpdatePayload(filePath: string, oldText: string, newText: string): DiffPayload {
  if (oldText === newText) return { filePath, status: "noop", hunks: [], addCount: 0, delCount: 0 };
  const hunks = hunksBetween(oldText, newText);
  const { addCount, delCount } = countHunkLines(hunks);
  return { filePath, status: "update", hunks, addCount, delCount };
}

/** A "create" payload: the count of pieces the text splits into at "\n" (0 for the empty text). */
export function buildCreatePayload(filePath: string, text: string): DiffPayload {
  const addCount = text === "" ? 0 : text.split("\n").length;
  return { filePath, status: "create", hunks: [], addCount, delCount: 0, newFilePreview: text };
}

/** A "delete" payload: the removed file's lines as removal lines, without context. */
export function buildDeletePayload(filePath: string, oldText: string): DiffPayload {
  const hunks = oldText === "" ? [] : hunksBetween(oldText, "");
  const { addCount, delCount } = countHunkLines(hunks);
  return { filePath, status: "delete", hunks, addCount, delCount };
}

/** The payload between its markers, as compact JSON with the keys in their fixed order. */
export function formatDiffPayload(payload: DiffPayload): string {
  const ordered: Record<string, unknown> = {
    filePath: payload.filePath,
    status: payload.status,
    hunks: payload.hunks.map((h) => ({
      oldStart: h.oldStart,
      oldLines: h.oldLines,
      newStart: h.newStart,
      newLines: h.newLines,
      lines: h.lines,
    })),
    addCount: payload.addCount,
    delCount: payload.delCount,
  };
  if (payload.newFilePreview !== undefined) ordered.newFilePreview = payload.newFilePreview;
  return DIFF_OPEN_MARKER + JSON.stringify(ordered) + DIFF_CLOSE_MARKER;
}

/** Whether a value has the shape of a payload (other keys are not examined). */
export function isDiffPayload(value: unknown): value is DiffPayload {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.filePath === "string" &&
    typeof v.status === "string" &&
    STATUSES.includes(v.status) &&
    Array.isArray(v.hunks) &&
    typeof v.addCount === "number" &&
    typeof v.delCount === "number"
  );
}

/** Splits a tool result into its human-readable preface and its payload; never throws. */
export function parseDiffPayload(text: string): { preface: string; payload: DiffPayload | null };
export function parseDiffPayload(text: string | null | undefined): {
  preface: string | null | undefined;
  payload: DiffPayload | null;
};
export function parseDiffPayload(text: string | null | undefined): {
  preface: string | null | undefined;
  payload: DiffPayload | null;
} {
  if (text === undefined || text === null || text === "") return { preface: text, payload: null };
  const open = text.indexOf(DIFF_OPEN_MARKER);
  if (open < 0) return { preface: text, payload: null };
  const bodyStart = open + DIFF_OPEN_MARKER.length;
  const close = text.indexOf(DIFF_CLOSE_MARKER, bodyStart);
  if (close < 0) return { preface: text, payload: null };
  let payload: DiffPayload | null = null;
  try {
    const parsed: unknown = JSON.parse(text.slice(bodyStart, close));
    if (isDiffPayload(parsed)) payload = parsed;
  } catch {
    payload = null;
  }
  return { preface: text.slice(0, open).trimEnd(), payload };
}

/** The display rows of one hunk, numbered from its starts; the no-newline marker gives no row. */
export function hunkToRows(hunk: DiffHunk): DiffRow[] {
  let oldLine = hunk.oldStart;
  let newLine = hunk.newStart;
  const rows: DiffRow[] = [];
  for (const line of hunk.lines) {
    const head = line.charAt(0);
    const text = line.slice(1);
    if (head === "+") {
      rows.push({ kind: "add", oldLine: null, newLine, text });
      newLine += 1;
    } else if (head === "-") {
      rows.push({ kind: "del", oldLine, newLine: null, text });
      oldLine += 1;
    } else if (head === "\\") {
      continue;
    } else {
      rows.push({ kind: "context", oldLine, newLine, text });
      oldLine += 1;
      newLine += 1;
    }
  }
  return rows;
}

/** The same as `hunkToRows`, under the name the diff card uses. */
export const hunkRows = hunkToRows;
