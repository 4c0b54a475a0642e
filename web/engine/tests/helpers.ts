// Small doubles for the engine's unit tests: scripted transports, a raw client
// over in-memory byte streams, a scripted provider and test tools.

import { z } from "zod";
import { CitationStore } from "../citations";
import type { AiProvider, AiStreamRequest, StreamChunk } from "../stream_types";
import type { RawReply, RawRequestOptions, RawStreamClient, Transport, TransportItem } from "../transport";
import type { Tool, ToolContext, ToolEvent } from "../tool";
import type { ToolTableDeps } from "../tool_table";
import { WorkdirLocator } from "../workdir";
import { hostFiles, workdirFiles, type HostFiles } from "../workdir_files";

export async function collect<T>(items: AsyncIterable<T>): Promise<T[]> {
  const out: T[] = [];
  for await (const item of items) out.push(item);
  return out;
}

export const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export { deferred } from "../../test/deferred";

export const encoder = new TextEncoder();

/** A reply whose body yields the given pieces; records whether the body was cancelled. */
export function replyOf(status: number, pieces: (string | Uint8Array)[] | null, opts: { hangAfter?: boolean; failAfter?: string } = {}) {
  let cancelled = false;
  let body: ReadableStream<Uint8Array> | null = null;
  if (pieces) {
    const queue = pieces.map((p) => (typeof p === "string" ? encoder.encode(p) : p));
    body = new ReadableStream<Uint8Array>({
      pull(controller) {
        const next = queue.shift();
        if (next) {
          controller.enqueue(next);
          return;
        }
        if (opts.failAfter) {
          controller.error(new Error(opts.failAfter));
          return;
        }
        if (opts.hangAfter) return new Promise<void>(() => {});
        controller.close();
      },
      cancel() {
        cancelled = true;
      },
    });
  }
  const text = pieces ? pieces.map((p) => (typeof p === "string" ? p : new TextDecoder().decode(p))).join("") : "";
  const reply: RawReply = { status, body, text: async () => text };
  return { reply, wasCancelled: () => cancelled };
}

export interface RecordedSend {
  path: string;
  options: RawRequestOptions | undefined;
}

/** A raw client that answers each send with the next reply (or throws the given error). */
export function fakeClient(replies: (RawReply | Error)[]): RawStreamClient & { sends: RecordedSend[] } {
  const sends: RecordedSend[] = [];
  return {
    sends,
    async fetchRaw(path, options) {
      sends.push({ path, options });
      const next = replies.shift();
      if (!next) throw new Error("no reply scripted");
      if (next instanceof Error) throw next;
      return next;
    },
  };
}

export type ScriptItem = TransportItem | { wait: number } | { hang: true };

/**
 * A transport that plays one script per attempt. `{wait}` pauses; `{hang}` waits
 * until the attempt's signal aborts. Records each attempt's signal and start time.
 */
export function scriptTransport(scripts: ScriptItem[][]) {
  const attempts: { signal: AbortSignal; startedAt: number; closed: boolean; request: AiStreamRequest }[] = [];
  const transport: Transport = async function* ({ request, signal }) {
    const script = scripts.shift() ?? [];
    const record = { signal, startedAt: performance.now(), closed: false, request };
    attempts.push(record);
    try {
      for (const item of script) {
        if ("wait" in item) await sleep(item.wait);
        else if ("hang" in item) {
          await new Promise<void>((resolve) => {
            if (signal.aborted) resolve();
            signal.addEventListener("abort", () => resolve(), { once: true });
          });
          return;
        } else yield item;
      }
    } finally {
      record.closed = true;
    }
  };
  return { transport, attempts };
}

export const chunk = (c: StreamChunk): TransportItem => ({ type: "chunk", chunk: c });
export const text = (t: string): StreamChunk => ({ kind: "text", text: t });

/** A provider that answers request n with script n (or the function's answer). */
export function scriptedProvider(
  answer: StreamChunk[][] | ((request: AiStreamRequest, n: number) => StreamChunk[] | AsyncIterable<StreamChunk>),
) {
  const requests: AiStreamRequest[] = [];
  const provider: AiProvider = {
    stream(request) {
      const n = requests.length;
      requests.push(structuredClone(request));
      const script = typeof answer === "function" ? answer(request, n) : (answer[n] ?? [{ kind: "stop", reason: "stop" }]);
      if (Array.isArray(script)) {
        return (async function* () {
          for (const c of script) yield c;
        })();
      }
      return script;
    },
  };
  return { provider, requests };
}

/** A tool for tests: records its calls, answers with `run`. */
export function testTool(
  name: string,
  opts: Partial<Omit<Tool, "name" | "call">> & {
    run?: (input: Record<string, unknown>, ctx: ToolContext) => AsyncIterable<ToolEvent> | ToolEvent[] | Promise<ToolEvent[]>;
  } = {},
) {
  const calls: { input: Record<string, unknown>; ctx: ToolContext }[] = [];
  const { run, ...rest } = opts;
  const tool: Tool = {
    name,
    description: `${name} for tests`,
    inputSchema: z.strictObject({}).catchall(z.unknown()),
    isConcurrencySafe: false,
    isDestructive: false,
    maxResultChars: 50_000,
    ...rest,
    async *call(input, ctx) {
      calls.push({ input, ctx });
      const out = run ? await run(input, ctx) : [{ type: "final", content: `${name} ok`, isError: false } as ToolEvent];
      if (Symbol.asyncIterator in (out as object)) yield* out as AsyncIterable<ToolEvent>;
      else yield* out as ToolEvent[];
    },
  };
  return { tool, calls };
}

/** A tool context of the main agent in "conv_1", with its own abort signal, citations and discovered tools. */
export function toolContext(extra: Partial<ToolContext> = {}): ToolContext {
  return {
    conversationId: "conv_1",
    userId: "default",
    signal: new AbortController().signal,
    citationStore: new CitationStore(),
    discoveredTools: new Set(),
    currentAssistantMessageId: "msg_1",
    depth: 0,
    files: workdirFiles(new WorkdirLocator(), extra.conversationId ?? "conv_1"),
    ...extra,
  };
}

/** One file call made to the host: its name and the working folder it named (undefined for none). */
export interface HostCall {
  call: string;
  workdir: unknown;
}

/** The host's file calls, each recorded in `seen` before it is made. */
export function recordingHostFiles(seen: HostCall[]): HostFiles {
  return Object.fromEntries(
    Object.entries(hostFiles).map(([call, fn]) => [
      call,
      (...args: unknown[]) => {
        const options = args.find((a, i) => i > 0 && typeof a === "object" && a !== null && !(a instanceof Uint8Array));
        seen.push({ call, workdir: (options as { workdir?: string } | undefined)?.workdir });
        return (fn as (...a: unknown[]) => unknown)(...args);
      },
    ]),
  ) as unknown as HostFiles;
}

/** What the tool table's rows are built from, for a turn in "conv_1" without services. */
export function toolTableDeps(extra: Partial<ToolTableDeps> = {}): ToolTableDeps {
  return {
    conversationId: "conv_1",
    userId: "u",
    locator: {} as ToolTableDeps["locator"],
    provider: { stream: () => (async function* () {})() },
    chatModel: "test-small",
    backendClient: {} as ToolTableDeps["backendClient"],
    titleResolver: { resolve: () => "对话" },
    sidecarTools: [],
    deferredTools: () => [],
    ...extra,
  };
}
