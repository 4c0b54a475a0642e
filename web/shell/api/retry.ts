// Retries of transient failures with exponential back-off.
import { TEXT_ABORTED, TEXT_ABORTED_BY_USER, abortError, isAbortError, isTimeoutError } from "./errors";

export const DEFAULT_MAX_RETRIES = 5;

export interface RetryTiming {
  /** Delay before the first retry; doubled for each further one. */
  baseDelayMs: number;
  /** Upper bound of the random part added to the doubled delay. */
  jitterMs: number;
  /** No delay is longer than this. */
  maxDelayMs: number;
  /** A number from 0 (inclusive) to 1 (exclusive). */
  random: () => number;
}

export const DEFAULT_RETRY_TIMING: RetryTiming = {
  baseDelayMs: 500,
  jitterMs: 500,
  maxDelayMs: 30_000,
  random: Math.random,
};

const RETRYABLE_CODES = ["ECONNRESET", "EPIPE", "ETIMEDOUT"];
const RETRYABLE_TEXTS = [...RETRYABLE_CODES, "fetch failed", "网络异常"];

function field(err: unknown, name: string): unknown {
  return typeof err === "object" && err !== null ? (err as Record<string, unknown>)[name] : undefined;
}

function statusOf(err: unknown): number | null {
  const statusCode = field(err, "statusCode");
  if (typeof statusCode === "number") return statusCode;
  const status = field(err, "status");
  return typeof status === "number" ? status : null;
}

/**
 * Whether a failure may pass if tried again: statuses 5xx, 429, 408 and 409, the
 * connection errors ECONNRESET, EPIPE and ETIMEDOUT, and transport failures. A
 * time-out, an abort and every other 4xx are final.
 */
export function isRetryable(err: unknown): boolean {
  if (isTimeoutError(err) || isAbortError(err)) return false;
  const status = statusOf(err);
  if (status !== null) {
    if (status >= 500 && status <= 599) return true;
    if (status === 429 || status === 408 || status === 409) return true;
    if (status >= 400 && status <= 499) return false;
  }
  const code = field(err, "code");
  if (typeof code === "string" && RETRYABLE_CODES.includes(code)) return true;
  const message = field(err, "message");
  return typeof message === "string" && RETRYABLE_TEXTS.some((text) => message.includes(text));
}

/**
 * The wait before retry number `retriesSoFar + 1`: the reply's `retryAfterSeconds`
 * when it is above 0, otherwise base × 2^n plus a random part; never above the
 * longest delay.
 */
export function retryDelayMs(err: unknown, retriesSoFar: number, timing: RetryTiming = DEFAULT_RETRY_TIMING): number {
  const retryAfter = field(err, "retryAfterSeconds");
  if (typeof retryAfter === "number" && retryAfter > 0) return Math.min(retryAfter * 1000, timing.maxDelayMs);
  const delay = timing.baseDelayMs * 2 ** retriesSoFar + timing.random() * timing.jitterMs;
  return Math.min(delay, timing.maxDelayMs);
}

/** Waits `ms`; a cancel of `signal` ends the wait at once with an abort error "Aborted". */
export function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortError(TEXT_ABORTED));
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError(TEXT_ABORTED));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

/**
 * Runs `attempt` until it succeeds, fails with an error that is not retryable, or
 * has been retried `maxRetries` times. Checks `signal` before every attempt.
 */
export async function withRetry<T>(
  attempt: () => Promise<T>,
  maxRetries: number = DEFAULT_MAX_RETRIES,
  signal?: AbortSignal,
  timing: RetryTiming = DEFAULT_RETRY_TIMING,
): Promise<T> {
  let retries = 0;
  for (;;) {
    if (signal?.aborted) throw abortError(TEXT_ABORTED_BY_USER);
    try {
      return await attempt();
    } catch (err) {
      if (isAbortError(err) || !isRetryable(err) || retries >= maxRetries) throw err;
      await sleep(retryDelayMs(err, retries, timing), signal);
      retries += 1;
    }
  }
}
