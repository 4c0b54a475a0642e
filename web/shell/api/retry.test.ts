import { describe, expect, it, vi } from "vitest";
import { ApiResponseError, NetworkError, RequestTimeoutError, abortError } from "./errors";
import { isRetryable, retryDelayMs, withRetry, type RetryTiming } from "./retry";

const FAST: RetryTiming = { baseDelayMs: 0, jitterMs: 0, maxDelayMs: 0, random: () => 0 };

function statusError(status: number, retryAfterSeconds: number | null = null) {
  return new ApiResponseError("x", status, null, retryAfterSeconds);
}

describe("isRetryable", () => {
  it.each<[string, unknown, boolean]>([
    ["500", statusError(500), true],
    ["503", statusError(503), true],
    ["599", statusError(599), true],
    ["429", statusError(429), true],
    ["408", statusError(408), true],
    ["409", statusError(409), true],
    ["400", statusError(400), false],
    ["401", statusError(401), false],
    ["402", statusError(402), false],
    ["404", statusError(404), false],
    ["a `status` field", { status: 502, message: "" }, true],
    ["code ECONNRESET", { code: "ECONNRESET", message: "" }, true],
    ["code EPIPE", { code: "EPIPE", message: "" }, true],
    ["message with ETIMEDOUT", new Error("connect ETIMEDOUT 1.2.3.4"), true],
    ["message with fetch failed", new TypeError("fetch failed"), true],
    ["a network error", new NetworkError("Connection refused"), true],
    ["a 4xx whose message names a network failure", new ApiResponseError("网络异常", 400, null, null), false],
    ["the time-out", new RequestTimeoutError(), false],
    ["an abort", abortError("Aborted by user"), false],
    ["any other error", new Error("boom"), false],
    ["a string", "网络异常", false],
  ])("%s → %s", (_name, err, expected) => {
    expect(isRetryable(err)).toBe(expected);
  });
});

describe("retryDelayMs", () => {
  const timing: RetryTiming = { baseDelayMs: 500, jitterMs: 500, maxDelayMs: 30_000, random: () => 0.5 };

  it.each<[string, unknown, number, number]>([
    ["first retry", statusError(503), 0, 750],
    ["second retry", statusError(503), 1, 1250],
    ["fifth retry", statusError(503), 4, 8250],
    ["far retries stop at 30 s", statusError(503), 10, 30_000],
    ["retryAfterSeconds 90 waits at most 30 s", statusError(429, 90), 0, 30_000],
    ["retryAfterSeconds 0.01", statusError(429, 0.01), 3, 10],
    ["retryAfterSeconds 0 is ignored", statusError(429, 0), 0, 750],
    ["negative retryAfterSeconds is ignored", statusError(429, -3), 1, 1250],
  ])("%s", (_name, err, n, expected) => {
    expect(retryDelayMs(err, n, timing)).toBeCloseTo(expected, 6);
  });
});

describe("withRetry", () => {
  it("makes 1 + maxRetries attempts of a retryable failure, then passes it on", async () => {
    const attempt = vi.fn(async () => Promise.reject(statusError(503)));
    await expect(withRetry(attempt, 5, undefined, FAST)).rejects.toMatchObject({ statusCode: 503 });
    expect(attempt).toHaveBeenCalledTimes(6);
  });

  it("passes a final failure on at once", async () => {
    const attempt = vi.fn(async () => Promise.reject(statusError(404)));
    await expect(withRetry(attempt, 5, undefined, FAST)).rejects.toMatchObject({ statusCode: 404 });
    expect(attempt).toHaveBeenCalledTimes(1);
  });

  it("answers the first success", async () => {
    const attempt = vi.fn<() => Promise<string>>();
    attempt.mockRejectedValueOnce(new NetworkError("reset")).mockResolvedValueOnce("ok");
    await expect(withRetry(attempt, 5, undefined, FAST)).resolves.toBe("ok");
    expect(attempt).toHaveBeenCalledTimes(2);
  });

  it("checks the caller's signal before the first attempt", async () => {
    const controller = new AbortController();
    controller.abort();
    const attempt = vi.fn(async () => "never");
    const err = await withRetry(attempt, 5, controller.signal, FAST).catch((e: unknown) => e);
    expect(err).toMatchObject({ name: "AbortError", message: "Aborted by user" });
    expect(attempt).not.toHaveBeenCalled();
  });

  it("ends a wait between attempts at once when cancelled", async () => {
    const controller = new AbortController();
    const attempt = vi.fn(async () => {
      queueMicrotask(() => controller.abort());
      return Promise.reject(statusError(503));
    });
    const slow: RetryTiming = { ...FAST, baseDelayMs: 60_000, maxDelayMs: 60_000 };
    const err = await withRetry(attempt, 5, controller.signal, slow).catch((e: unknown) => e);
    expect(err).toMatchObject({ name: "AbortError", message: "Aborted" });
    expect(attempt).toHaveBeenCalledTimes(1);
  });

  it("passes an abort of the attempt on without retrying", async () => {
    const attempt = vi.fn(async () => Promise.reject(abortError("The operation was aborted.")));
    await expect(withRetry(attempt, 5, undefined, FAST)).rejects.toMatchObject({ name: "AbortError" });
    expect(attempt).toHaveBeenCalledTimes(1);
  });
});
