// The only road to the language model: one request, streamed, watched for
// stalls, retried while nothing was delivered, failures reported as one error chunk.

import type { AiProvider, AiStreamRequest, ProviderErrorCode, StreamChunk } from "./stream_types";
import { TEXT_LOGIN_EXPIRED } from "../shell/api/client";
import { errorMessage, isTimeoutError } from "../shell/api/errors";
import { failureText } from "./failure_text";
import type { Transport, TransportFailure, TransportItem } from "./transport";

export interface HttpAiProviderOptions {
  transport: Transport;
  /** Silence after which a stall chunk is given (ms). */
  stallWarnAfter?: number;
  /** Silence after which the attempt is given up (ms). */
  stallTimeoutAfter?: number;
  maxAttempts?: number;
  /** Wait before the second attempt; doubled for every further one (ms). */
  retryBaseDelay?: number;
}

export interface StreamFailure {
  code: ProviderErrorCode;
  message: string;
  /** The backend asked to wait this long before the next try (a service's rate limit). */
  retryAfterMs?: number;
}

/** The longest wait before a try that a reply may ask for. */
export const MAX_RETRY_AFTER_MS = 10_000;

export const CANCELLED_MESSAGE = "用户已中断";

const NOT_RETRYABLE = new Set<ProviderErrorCode>(["cancelled", "quota_exhausted", "auth_expired", "bad_request"]);

/**
 * Sorts a failed attempt by what it was: 401 and 402 by their own sentences, any other 4xx a
 * request the service refused, a 504 or a send whose time limit passed a timeout, the rest a
 * network failure. Each gets our sentence (what happened, what to do), then `detail` (the other
 * side's own message) cut; a reply that was no stream keeps its sentence as it stands.
 */
export function classifyTransportFailure(failure: TransportFailure, detail: string): StreamFailure {
  switch (failure.kind) {
    case "status": {
      const { status } = failure;
      if (status === 401) return { code: "auth_expired", message: TEXT_LOGIN_EXPIRED };
      if (status === 402) return { code: "quota_exhausted", message: "算力 token 已用完,请购买 Token 包或等窗口重置" };
      if (status >= 400 && status <= 499) {
        return { code: "bad_request", message: failureText(`模型服务拒绝了这次请求(HTTP ${status}),请检查所选模型和对话内容后再试`, detail) };
      }
      if (status === 504) return { code: "stream_timeout", message: failureText("模型服务等待超时(HTTP 504),请稍后重试", detail) };
      return { code: "network_error", message: failureText(`模型服务出错(HTTP ${status}),请稍后重试`, detail) };
    }
    case "timeout":
      return { code: "stream_timeout", message: failureText("模型服务在时限内没有回应,请稍后重试", detail) };
    case "unreachable":
      return { code: "network_error", message: failureText("连不上模型服务,请检查网络后重试", detail) };
    case "cut":
      return { code: "network_error", message: failureText("与模型服务的连接中途断开,请检查网络后重试", detail) };
    case "unreadable":
      return { code: "network_error", message: detail };
  }
}

/** A transport that threw in place of giving a transportError item: a send that got no reply. */
function classifyThrown(err: unknown): StreamFailure {
  return classifyTransportFailure({ kind: isTimeoutError(err) ? "timeout" : "unreachable" }, errorMessage(err));
}

export function isRetryableCode(code: ProviderErrorCode): boolean {
  return !NOT_RETRYABLE.has(code);
}

function seconds(ms: number): string {
  return `${Number((ms / 1000).toFixed(3))}`;
}

type Waited =
  | { kind: "item"; result: IteratorResult<TransportItem> }
  | { kind: "failed"; error: unknown }
  | { kind: "timeout" }
  | { kind: "aborted" };

/** Waits for the pending item at most `ms`, or until the signal aborts. */
function waitFor(pending: Promise<IteratorResult<TransportItem>>, ms: number, signal: AbortSignal): Promise<Waited> {
  return new Promise<Waited>((resolve) => {
    let settled = false;
    const finish = (w: Waited) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal.removeEventListener("abort", onAbort);
      resolve(w);
    };
    const onAbort = () => finish({ kind: "aborted" });
    const timer = setTimeout(() => finish({ kind: "timeout" }), Math.max(0, ms));
    signal.addEventListener("abort", onAbort, { once: true });
    if (signal.aborted) onAbort();
    pending.then(
      (result) => finish({ kind: "item", result }),
      (error: unknown) => finish({ kind: "failed", error }),
    );
  });
}

/** Sleeps `ms`, ending early when the signal aborts. */
export function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise<void>((resolve) => {
    if (signal.aborted) return resolve();
    const onAbort = () => {
      clearTimeout(timer);
      resolve();
    };
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

export class HttpAiProvider implements AiProvider {
  readonly #transport: Transport;
  readonly #stallWarnAfter: number;
  readonly #stallTimeoutAfter: number;
  readonly #maxAttempts: number;
  readonly #retryBaseDelay: number;

  constructor(options: HttpAiProviderOptions) {
    if (!options || typeof options.transport !== "function") {
      throw new Error("HttpAiProvider 需要 transport(用 makeBackendTransport)");
    }
    this.#transport = options.transport;
    this.#stallWarnAfter = options.stallWarnAfter ?? 30_000;
    this.#stallTimeoutAfter = options.stallTimeoutAfter ?? 120_000;
    this.#maxAttempts = Math.max(1, options.maxAttempts ?? 3);
    this.#retryBaseDelay = options.retryBaseDelay ?? 1000;
  }

  async *stream(request: AiStreamRequest, options: { signal?: AbortSignal } = {}): AsyncGenerator<StreamChunk> {
    const caller = options.signal ?? new AbortController().signal;
    const max = this.#maxAttempts;
    for (let attempt = 1; attempt <= max; attempt++) {
      if (caller.aborted) {
        yield { kind: "error", code: "cancelled", message: CANCELLED_MESSAGE };
        return;
      }
      const attemptController = new AbortController();
      const follow = () => attemptController.abort(caller.reason);
      caller.addEventListener("abort", follow, { once: true });
      let iterator: AsyncIterator<TransportItem> | null = null;
      let delivered = false;
      let failure: StreamFailure | null = null;
      try {
        iterator = this.#transport({ request, signal: attemptController.signal })[Symbol.asyncIterator]();
        for (;;) {
          if (caller.aborted) {
            failure = { code: "cancelled", message: CANCELLED_MESSAGE };
            break;
          }
          const pending = iterator.next();
          // A transport that fails after we stopped waiting must not go unhandled.
          pending.catch(() => {});
          const gapStart = performance.now();
          let waited = await waitFor(pending, this.#stallWarnAfter, caller);
          if (waited.kind === "timeout") {
            yield { kind: "stall", elapsedSeconds: this.#stallWarnAfter / 1000 };
            const left = this.#stallTimeoutAfter - (performance.now() - gapStart);
            waited = await waitFor(pending, left, caller);
            if (waited.kind === "timeout") {
              failure = { code: "stream_timeout", message: `SSE 流停滞超过 ${seconds(this.#stallTimeoutAfter)}s` };
              attemptController.abort();
              break;
            }
          }
          if (waited.kind === "aborted") {
            failure = { code: "cancelled", message: CANCELLED_MESSAGE };
            break;
          }
          if (waited.kind === "failed") {
            failure = classifyThrown(waited.error);
            break;
          }
          if (waited.kind !== "item" || waited.result.done) break;
          const item = waited.result.value;
          if (item.type === "chunk") {
            delivered = true;
            yield item.chunk;
          } else if (item.type === "done") {
            break;
          } else if (item.type === "transportError") {
            failure = classifyTransportFailure(item.failure, item.message);
            if (item.retryAfterMs !== undefined) failure.retryAfterMs = Math.min(item.retryAfterMs, MAX_RETRY_AFTER_MS);
            break;
          }
          // raw items (data that was not JSON) are dropped
        }
      } catch (err) {
        // The transport itself threw while being started.
        failure = classifyThrown(err);
      } finally {
        // Ends the attempt's request if it is still open, then closes the transport.
        attemptController.abort();
        caller.removeEventListener("abort", follow);
        if (iterator?.return) {
          try {
            iterator.return().catch(() => {});
          } catch {
            // errors while closing are ignored
          }
        }
      }

      if (!failure) return;
      const retryable = isRetryableCode(failure.code);
      if (delivered || !retryable) {
        yield { kind: "error", code: failure.code, message: failure.message };
        return;
      }
      if (attempt >= max) {
        yield { kind: "error", code: failure.code, message: `${failure.message}(重试 ${attempt}/${max} 次)` };
        return;
      }
      yield { kind: "retry_notice", attempt: attempt + 1, maxAttempts: max, reason: failure.message };
      await pause(Math.max(this.#retryBaseDelay * 2 ** (attempt - 1), failure.retryAfterMs ?? 0), caller);
    }
  }
}
