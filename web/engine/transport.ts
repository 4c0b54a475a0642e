// The road from a stream request to the backend's model stream endpoint.

import type { ChatMessage } from "./messages";
import { SseParser, SSE_MAX_LINE_CHARS, eventToItem, sseLineTooLongText, type SseEvent } from "./sse";
import { KeptText, TextPieces } from "../platform/http";
import { errorMessage, isTimeoutError } from "../shell/api/errors";
import type { AiStreamRequest, StreamChunk, ToolDefinition } from "./stream_types";

/** The raw reply of the backend client: status and body bytes, whatever the status. */
export interface RawReply {
  status: number;
  body: ReadableStream<Uint8Array> | null;
  text(): Promise<string>;
}

export interface RawRequestOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: unknown;
  signal?: AbortSignal;
  timeoutMs?: number;
}

/**
 * The part of the backend client the transport uses: one raw send with the
 * bearer token, the renewal after a 401 and the quota signal after a 402, and
 * no retries of its own.
 */
export interface RawStreamClient {
  fetchRaw(path: string, options?: RawRequestOptions): Promise<RawReply>;
}

export type TransportItem =
  | { type: "chunk"; chunk: StreamChunk }
  | { type: "raw"; line: string }
  | { type: "done"; elapsedMs: number }
  | { type: "transportError"; failure: TransportFailure; message: string; retryAfterMs?: number };

/**
 * What a failed attempt was: a reply outside 2xx (its status), a send whose time limit passed,
 * a send that got no reply, a reply whose body broke off while being read, or a reply that is
 * no readable stream. The item's `message` is the other side's own text (the reply's message,
 * the error's), except for `unreadable`, where it is our own sentence.
 */
export type TransportFailure =
  | { kind: "status"; status: number }
  | { kind: "timeout" }
  | { kind: "unreachable" }
  | { kind: "cut" }
  | { kind: "unreadable" };

export type Transport = (args: { request: AiStreamRequest; signal: AbortSignal }) => AsyncIterable<TransportItem>;

export const DEFAULT_STREAM_PATH = "/api/aiproxy/stream";

function wireMessage(message: ChatMessage): Record<string, unknown> {
  const out: Record<string, unknown> = { role: message.role };
  if (Array.isArray(message.content)) out.contentBlocks = message.content;
  else if (typeof message.content === "string") out.content = message.content;
  if (message.reasoningContent !== undefined) out.reasoningContent = message.reasoningContent;
  if (message.toolCallId !== undefined) out.toolCallId = message.toolCallId;
  if (message.toolCalls && message.toolCalls.length > 0) {
    out.toolCalls = message.toolCalls.map((c) => ({ id: c.id, name: c.name, argumentsJson: c.argumentsJson }));
  }
  return out;
}

/** The tools' part of a request body as last sent, per set of tool names (a few sets at most). */
const keptTools = new Map<string, { tools: readonly ToolDefinition[]; text: KeptText }>();
const KEPT_TOOL_SETS = 8;

function sameTools(a: readonly ToolDefinition[], b: readonly ToolDefinition[]): boolean {
  return (
    a.length === b.length &&
    a.every((t, i) => t.name === b[i]!.name && t.description === b[i]!.description && t.parametersJsonSchema === b[i]!.parametersJsonSchema)
  );
}

/**
 * The tools' definitions as JSON text, the same object while they read the same: every turn
 * sends the same ones, so the host keeps the text once it is sent.
 */
function toolsText(tools: readonly ToolDefinition[]): KeptText {
  const key = tools.map((t) => t.name).join("\n");
  const known = keptTools.get(key);
  if (known && sameTools(known.tools, tools)) return known.text;
  // Definitions made anew (a tool whose schema is built with each engine) may still read the same.
  const json = JSON.stringify(wireTools(tools));
  const text = known && known.text.text === json ? known.text : new KeptText(json);
  keptTools.delete(key);
  keptTools.set(key, { tools: [...tools], text });
  if (keptTools.size > KEPT_TOOL_SETS) keptTools.delete(keptTools.keys().next().value!);
  return text;
}

function wireTools(tools: readonly ToolDefinition[]): Record<string, unknown>[] {
  return tools.map((t) => ({
    name: t.name,
    description: t.description,
    parametersJsonSchema: JSON.stringify(t.parametersJsonSchema),
  }));
}

/**
 * The body of one stream request as it is sent: the JSON of `buildStreamRequestBody`, with the
 * tools' definitions (last) as a text the host keeps.
 */
export function streamRequestPieces(request: AiStreamRequest): TextPieces {
  const { tools, ...rest } = request;
  const json = JSON.stringify(buildStreamRequestBody(rest));
  if (!tools || tools.length === 0) return new TextPieces([json]);
  return new TextPieces([`${json.slice(0, -1)},"tools":`, toolsText(tools), "}"]);
}

/** The JSON body of one stream request. Message ids are never sent. */
export function buildStreamRequestBody(request: AiStreamRequest): Record<string, unknown> {
  const body: Record<string, unknown> = {
    modelId: request.modelId,
    messages: request.messages.map(wireMessage),
  };
  if (request.tools && request.tools.length > 0) {
    body.tools = wireTools(request.tools);
  }
  if (request.systemPromptSections && request.systemPromptSections.length > 0) {
    body.systemPromptSections = request.systemPromptSections;
  } else if (typeof request.systemPrompt === "string" && request.systemPrompt !== "") {
    body.systemPrompt = request.systemPrompt;
  }
  if (request.temperature !== undefined) body.temperature = request.temperature;
  if (request.maxOutputTokens !== undefined) body.maxOutputTokens = request.maxOutputTokens;
  if (request.reasoning) {
    body.reasoning = {
      enabled: request.reasoning.enabled,
      effort: request.reasoning.effort,
      showTrace: request.reasoning.showTrace !== false,
    };
  }
  return body;
}

/**
 * A reply that is no stream: its status and what the backend said. Its failure envelope
 * gives its message (the user reads a sentence, not JSON) and the wait it asks before another
 * try; any other body is the text itself (cut where it is shown).
 */
function failedReply(status: number, text: string): TransportItem {
  let said = text;
  let retryAfterMs: number | undefined;
  try {
    const body: unknown = JSON.parse(text);
    if (body !== null && typeof body === "object" && typeof (body as { message?: unknown }).message === "string") {
      said = (body as { message: string }).message;
      const wait = ((body as { data?: { retryAfterSeconds?: unknown } }).data ?? {}).retryAfterSeconds;
      if (typeof wait === "number" && Number.isFinite(wait) && wait > 0) retryAfterMs = wait * 1000;
    }
  } catch {
    // not JSON: the text itself
  }
  const failure: TransportFailure = { kind: "status", status };
  return retryAfterMs === undefined
    ? { type: "transportError", failure, message: said }
    : { type: "transportError", failure, message: said, retryAfterMs };
}

/** A send that got no reply: its time limit passed, or the connection failed. */
function failedSend(err: unknown): TransportItem {
  return { type: "transportError", failure: { kind: isTimeoutError(err) ? "timeout" : "unreachable" }, message: errorMessage(err) };
}

function unreadable(message: string): TransportItem {
  return { type: "transportError", failure: { kind: "unreadable" }, message };
}

function toItems(events: SseEvent[]): TransportItem[] {
  return events.map((event) => eventToItem(event));
}

/**
 * Makes the transport over the backend client: one attempt per call, SSE parsed
 * into chunks as the bytes arrive. Stopping the iteration ends the reading of
 * the reply.
 */
export function makeBackendTransport(client: RawStreamClient, path: string = DEFAULT_STREAM_PATH): Transport {
  return async function* backendTransport({ request, signal }) {
    const started = performance.now();
    let reply: RawReply;
    try {
      reply = await client.fetchRaw(path, {
        method: "POST",
        headers: { Accept: "text/event-stream" },
        body: streamRequestPieces(request),
        signal,
      });
    } catch (err) {
      yield failedSend(err);
      return;
    }

    if (reply.status < 200 || reply.status > 299) {
      yield failedReply(reply.status, await reply.text().catch(() => ""));
      return;
    }

    if (!reply.body) {
      yield unreadable("后端响应没有 body 流(可能不是 SSE)");
      return;
    }

    const reader = reply.body.getReader();
    // An abort must end a read that is waiting for bytes, whatever the client does with the signal.
    const onAbort = () => {
      reader.cancel().catch(() => {});
    };
    signal.addEventListener("abort", onAbort, { once: true });
    const parser = new SseParser();
    try {
      while (!signal.aborted) {
        let result: ReadableStreamReadResult<Uint8Array>;
        try {
          result = await reader.read();
        } catch (err) {
          yield { type: "transportError", failure: { kind: "cut" }, message: errorMessage(err) };
          return;
        }
        if (result.done) break;
        for (const item of toItems(parser.push(result.value))) yield item;
        if (parser.tooLong) {
          yield unreadable(sseLineTooLongText(SSE_MAX_LINE_CHARS));
          return;
        }
      }
      for (const item of toItems(parser.finish())) yield item;
      if (parser.tooLong) {
        yield unreadable(sseLineTooLongText(SSE_MAX_LINE_CHARS));
        return;
      }
      yield { type: "done", elapsedMs: Math.round(performance.now() - started) };
    } finally {
      signal.removeEventListener("abort", onAbort);
      reader.cancel().catch(() => {});
    }
  };
}
