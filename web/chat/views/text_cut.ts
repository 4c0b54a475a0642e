// Short texts of a tool call: the cutting rule, the one-line argument summary, the
// display name, the card's summary and its progress line.
import type { ToolCallBlock } from "../blocks";
import { peekPlatformInfo } from "../platform_info";
import { isRefusalResult } from "../../engine/tool_pipeline";

/** Trimmed; longer than `limit`, its first limit − 1 characters and "…". */
export function cutText(text: string, limit: number): string {
  const trimmed = text.trim();
  return trimmed.length > limit ? `${trimmed.slice(0, limit - 1)}…` : trimmed;
}

/** Longer than `limit`: its first limit − 1 characters and "…" (the text is not trimmed). */
export function clipText(text: string, limit: number): string {
  return text.length > limit ? `${text.slice(0, limit - 1)}…` : text;
}

/** The arguments text as a JSON object, or none (empty, not JSON, or not an object). */
export function parseArgsObject(text: string): Record<string, unknown> | undefined {
  if (text.trim() === "") return undefined;
  try {
    const value: unknown = JSON.parse(text);
    return isRecord(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function nonEmptyText(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

/** The first line of the text that is not blank, trimmed ("" when there is none). */
export function firstNonEmptyLine(text: string): string {
  for (const line of text.split("\n")) {
    const trimmed = line.trim();
    if (trimmed !== "") return trimmed;
  }
  return "";
}

const ARGUMENT_SUMMARY_LIMIT = 50;

function plainValue(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  // Objects and lists (of objects or anything else) as compact JSON.
  return JSON.stringify(value);
}

/** One line naming what a call works on, from its arguments text ("" when nothing fits). */
export function argumentSummary(argumentsText: string): string {
  const args = parseArgsObject(argumentsText);
  if (!args) return "";
  const limit = ARGUMENT_SUMMARY_LIMIT;
  const code = nonEmptyText(args.code);
  if (code !== undefined) return cutText(firstNonEmptyLine(code), limit);
  const entries = Object.entries(args);
  for (const [, value] of entries) {
    const text = nonEmptyText(value);
    if (text !== undefined) return cutText(text, limit);
    if (Array.isArray(value) && value.length > 0) {
      const first = nonEmptyText(value[0]);
      if (first === undefined) continue;
      const more = value.length - 1;
      return more > 0 ? `${cutText(first, limit)} (+${more})` : cutText(first, limit);
    }
  }
  const present = entries.find(([, value]) => value !== null && value !== undefined);
  return present ? cutText(`${present[0]}=${plainValue(present[1])}`, limit) : "";
}

/** The tool's name as the card shows it. */
export function toolDisplayName(name: string): string {
  if (name.startsWith("mcp__")) return name.slice("mcp__".length).split("__").join("·");
  if (name.startsWith("py__")) return name.slice("py__".length);
  if (name === "bash" && peekPlatformInfo()?.platform === "Windows") return "bash (PowerShell)";
  return name;
}

const ERROR_SUMMARY_LIMIT = 80;

/** The card's summary: the failure's first line, a diff's preface, the status label or the argument summary. */
export function callSummary(call: ToolCallBlock, diffPreface: string | undefined): string {
  if (call.hasResult && call.isError) {
    // A refusal is read whole: it says why nothing ran (the line wraps).
    const first = firstNonEmptyLine(call.result ?? "");
    return isRefusalResult(first) ? first : cutText(first, ERROR_SUMMARY_LIMIT);
  }
  if (diffPreface !== undefined && diffPreface !== "") return diffPreface;
  if (call.statusLabel) return call.statusLabel;
  return argumentSummary(call.arguments_);
}

const PROGRESS_LIMIT = 50;

/** The last line of a running call's output, or "" when there is none to show. */
export function progressLine(call: ToolCallBlock): string {
  if (!call.isExecuting || call.progressTail === "") return "";
  const lines = call.progressTail.split("\n");
  for (let i = lines.length - 1; i >= 0; i--) {
    const line = (lines[i] ?? "").trim();
    if (line === "") continue;
    return line.length > PROGRESS_LIMIT ? `…${line.slice(line.length - (PROGRESS_LIMIT - 1))}` : line;
  }
  return "";
}
