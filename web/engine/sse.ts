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

/**
 * Incremental SSE framing. Bytes go in as they arrive (UTF-8 decoded across
 * read boundaries); complete events come out. Only "\n" ends a line; one
 * trailing "\r" is removed.
 */
export class SseParser {
  readonly #decoder = new TextDecoder("utf-8");
  #buffer = "";
  #name = "";
  #data: string[] = [];

  /** Feeds bytes; returns the events completed by them. */
  push(bytes: Uint8Array): SseEvent[] {
    this.#buffer += this.#decoder.decode(bytes, { stream: true });
    return this.#takeLines();
  }

  /** Feeds text that is already decoded. */
  pushText(text: string): SseEvent[] {
    this.#buffer += text;
    return this.#takeLines();
  }

  /** The body ended: flushes the decoder and dispatches the pending event. */
  finish(): SseEvent[] {
    this.#buffer += this.#decoder.decode();
    const events = this.#takeLines();
    const last = this.#dispatch();
    if (last) events.push(last);
    return events;
  }

  #takeLines(): SseEvent[] {
    const events: SseEvent[] = [];
    let start = 0;
    for (;;) {
      const end = this.#buffer.indexOf("\n", start);
      if (end < 0) break;
      let line = this.#buffer.slice(start, end);
      start = end + 1;
      if (line.endsWith("\r")) line = line.slice(0, -1);
      const event = this.#line(line);
      if (event) events.push(event);
    }
    if (start > 0) this.#buffer = this.#buffer.slice(start);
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
