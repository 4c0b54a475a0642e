// The diff marker of a tool result, and whether its payload can be drawn.
import { parseDiffPayload, type DiffHunk, type DiffPayload } from "../../tools/files/diff_payload";
import type { ToolCallBlock } from "../blocks";

function isHunk(value: unknown): value is DiffHunk {
  if (typeof value !== "object" || value === null) return false;
  const hunk = value as Record<string, unknown>;
  return (
    typeof hunk.oldStart === "number" &&
    typeof hunk.newStart === "number" &&
    Array.isArray(hunk.lines) &&
    hunk.lines.every((line) => typeof line === "string")
  );
}

/** Whether every part the card reads has its type; a payload with a malformed hunk shows no card. */
export function isDrawableDiff(payload: DiffPayload): boolean {
  return payload.hunks.every(isHunk) && (payload.newFilePreview === undefined || typeof payload.newFilePreview === "string");
}

export interface ResultDiff {
  /** The text before the marker, trailing white space removed. */
  preface: string;
  payload: DiffPayload | null;
}

/** The diff of a successful call's result; none for a running or failed call. */
export function resultDiff(call: ToolCallBlock): ResultDiff | undefined {
  if (!call.hasResult || call.isError || call.result === undefined) return undefined;
  const { preface, payload } = parseDiffPayload(call.result);
  return { preface, payload: payload && isDrawableDiff(payload) ? payload : null };
}
