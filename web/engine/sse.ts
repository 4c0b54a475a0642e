// Server-sent events of the model stream: line framing and the conversion of
// one event into a stream chunk.

import type { StreamChunk } from "./stream_types";

export interface SseEvent {
  /** The event name, "" when the event had no "event" line. */
  name: string;
  dataLines: string[];
}

/** Cuts a text to `limit` UTF-16 code units, marking how much was left out. */
export function cutText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  return `${text.slice(0, limit)}…[+${text.length - limit}]`;
}

/** The longest line of a stream, in UTF-16 code units (1 MiB of them). */
export const SSE_MAX_LINE_CHARS = 1 << 20;

/** What the reader reports when a line passes SSE_MAX_LINE_CHARS. */
export function sseLineTooLongText(limit: number): string {
  return `流式响应的一行超过 ${limit} 字符仍未结束,已停止读取(后端发来的可能不是正常的 SSE 流)`;
}

/**
 * Incremental SSE framing. Bytes go in as they arrive (UTF-8 decoded across
 * read boundaries); complete events come out. Only "\n" ends a line; one
 * trailing "\r" is removed. A line longer than `maxLineChars` is not gathered:
 * the parser stops there (`tooLong` turns true, later input is ignored) and the
 * events before it stay delivered.
 */
export class SseParser {
  readonly #decoder = new TextDecoder("utf-8");
  readonly #maxLine: number;
  #buffer = "";
  #scanned = 0; // the buffer holds no "\n" before this
  #tooLong = false;
  #name = "";
  #data: string[] = [];

  constructor(options: { maxLineChars?: number } = {}) {
    this.#maxLine = options.maxLineChars ?? SSE_MAX_LINE_CHARS;
  }

  /** True once a line has passed the limit; nothing more is read. */
  get tooLong(): boolean {
    return this.#tooLong;
  }

  /** Feeds bytes; returns the events completed by them. */
  push(bytes: Uint8Array): SseEvent[] {
    if (this.#tooLong) return [];
    this.#buffer += this.#decoder.decode(bytes, { stream: true });
    return this.#takeLines();
  }

  /** Feeds text that is already decoded. */
  pushText(text: string): SseEvent[] {
    if (this.#tooLong) return [];
    this.#buffer += text;
    return this.#takeLines();
  }

  /** The body ended: flushes the decoder and dispatches the pending event. */
  finish(): SseEvent[] {
    if (this.#tooLong) return [];
    this.#buffer += this.#decoder.decode();
    const events = this.#takeLines();
    if (this.#tooLong) return events;
    const last = this.#dispatch();
    if (last) events.push(last);
    return events;
  }

  #takeLines(): SseEvent[] {
    const events: SseEvent[] = [];
    let start = 0;
    for (;;) {
      const end = this.#buffer.indexOf("\n", Math.max(start, this.#scanned));
      if (end < 0) break;
      let line = this.#buffer.slice(start, end);
      start = end + 1;
      if (line.endsWith("\r")) line = line.slice(0, -1);
      if (line.length > this.#maxLine) return this.#stop(events);
      const event = this.#line(line);
      if (event) events.push(event);
    }
    if (start > 0) this.#buffer = this.#buffer.slice(start);
    this.#scanned = this.#buffer.length;
    // A line end may still come, but the line is already too long: nothing more is gathered.
    if (this.#buffer.length > this.#maxLine + 1) return this.#stop(events);
    return events;
  }

  #stop(events: SseEvent[]): SseEvent[] {
    this.#tooLong = true;
    this.#buffer = "";
    this.#scanned = 0;
    this.#name = "";
    this.#data = [];
    return events;
  }

  #line(line: string): SseEvent | null {
    if (line === "") return this.#dispatch();
    if (line.startsWith(":")) return null;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") {
      this.#name = value;
    } else if (field === "data") {
      this.#data.push(value);
    }
    return null;
  }

  #dispatch(): SseEvent | null {
    const event: SseEvent = { name: this.#name, dataLines: this.#data };
    this.#name = "";
    this.#data = [];
    // An event with neither a name nor data lines is nothing.
    if (event.name === "" && event.dataLines.length === 0) return null;
    return event;
  }
}

export type EventItem = { type: "chunk"; chunk: StreamChunk } | { type: "raw"; line: string };

function textOf(value: unknown, fallback: string): string {
  return typeof value === "string" ? value : fallback;
}

function numberOrNumericText(value: unknown): number | null {
  if (typeof value === "number" && Number.isFinite(value)) return value;
  if (typeof value === "string" && value.trim() !== "") {
    const n = Number(value);
    if (Number.isFinite(n)) return n;
  }
  return null;
}

function tokens(value: unknown): number {
  const n = numberOrNumericText(value);
  return n === null ? 0 : Math.trunc(n);
}

/** Turns one dispatched event into a chunk, or into a raw item when its data is not JSON. */
export function eventToItem(event: SseEvent): EventItem {
  const data = event.dataLines.join("\n");
  let parsed: unknown = undefined;
  if (data !== "") {
    try {
      parsed = JSON.parse(data);
    } catch {
      return { type: "raw", line: `event=${event.name} data=${cutText(data, 200)}` };
    }
  }
  const obj: Record<string, unknown> =
    parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  return { type: "chunk", chunk: chunkFrom(event.name, obj, parsed) };
}

function chunkFrom(name: string, obj: Record<string, unknown>, parsed: unknown): StreamChunk {
  switch (name) {
    case "text":
      return { kind: "text", text: textOf(obj.text, "") };
    case "reasoning": {
      const chunk: StreamChunk = { kind: "reasoning", text: textOf(obj.text, "") };
      if (typeof obj.signature === "string") chunk.signature = obj.signature;
      return chunk;
    }
    case "tool_call":
      return {
        kind: "tool_call",
        id: textOf(obj.id, ""),
        name: typeof obj.name === "string" ? obj.name : null,
        argumentsPartial: typeof obj.argumentsPartial === "string" ? obj.argumentsPartial : null,
      };
    case "usage": {
      const nested = obj.usage;
      const src =
        nested !== null && typeof nested === "object" && !Array.isArray(nested) ? (nested as Record<string, unknown>) : obj;
      return {
        kind: "usage",
        inputTokens: tokens(src.inputTokens),
        outputTokens: tokens(src.outputTokens),
        cacheReadTokens: numberOrNumericText(src.cacheReadTokens),
      };
    }
    case "stop":
      return { kind: "stop", reason: typeof obj.reason === "string" && obj.reason !== "" ? obj.reason : "unknown" };
    case "error":
      return {
        kind: "error",
        code: typeof obj.code === "string" && obj.code !== "" ? obj.code : "unknown",
        message: textOf(obj.message, ""),
      };
    default:
      return { kind: "__unknown__", originalKind: name, json: parsed ?? null };
  }
}
