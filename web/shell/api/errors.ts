// Errors of the backend client.

/** A reply with a status outside 200-299, read from the backend's envelope. */
export class ApiResponseError extends Error {
  override readonly name = "ApiResponseError";
  readonly statusCode: number;
  readonly errorCode: string | null;
  readonly retryAfterSeconds: number | null;

  constructor(message: string, statusCode: number, errorCode: string | null, retryAfterSeconds: number | null) {
    super(message);
    this.statusCode = statusCode;
    this.errorCode = errorCode;
    this.retryAfterSeconds = retryAfterSeconds;
  }
}

export const TEXT_REQUEST_TIMEOUT = "Request timeout";
export const TEXT_ABORTED_BY_USER = "Aborted by user";
export const TEXT_ABORTED = "Aborted";
export const TEXT_NETWORK_PREFIX = "网络异常:";

/** The time limit of a send passed before the reply's head arrived. Never retried. */
export class RequestTimeoutError extends Error {
  override readonly name = "TimeoutError";
  constructor() {
    super(TEXT_REQUEST_TIMEOUT);
  }
}

/** A failure of the transport (no reply at all). */
export class NetworkError extends Error {
  override readonly name = "NetworkError";
  constructor(detail: string, options?: { cause?: unknown }) {
    super(TEXT_NETWORK_PREFIX + detail, options);
  }
}

/** What the user reads for a failure that got no answer from the backend at all. */
export const TEXT_NO_CONNECTION = "无法连接服务器，请检查网络后重试";

/**
 * Whether a failure got no HTTP answer: the transport failed (connection refused,
 * name not found …) or the time limit passed before the reply's head arrived.
 */
export function isNoAnswerError(err: unknown): boolean {
  return err instanceof NetworkError || err instanceof RequestTimeoutError;
}

/** The error of a cancelled request: a DOMException named "AbortError". */
export function abortError(message: string): Error {
  return new DOMException(message, "AbortError");
}

export function isAbortError(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: unknown }).name === "AbortError";
}

export function isTimeoutError(err: unknown): boolean {
  return err instanceof RequestTimeoutError;
}

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  try {
    return String(err);
  } catch {
    return "未知错误";
  }
}
