import { describe, expect, it } from "vitest";
import { HttpAiProvider, classifyTransportFailure } from "../provider";
import type { StreamChunk } from "../stream_types";
import { chunk, collect, scriptTransport, sleep, text } from "./helpers";

const request = { modelId: "m", messages: [] };
const fast = { retryBaseDelay: 5 };
const err = (message: string) => ({ type: "transportError" as const, message });

describe("classification of a failed attempt", () => {
  it.each([
    ["HTTP 401: 未登录或登录已过期", "auth_expired", "登录已过期,请重新登录"],
    ["http 402: 算力不足", "quota_exhausted", "算力 token 已用完,请购买 Token 包或等窗口重置"],
    ["HTTP 400: bad", "bad_request", "HTTP 400: bad"],
    ["HTTP 404", "bad_request", "HTTP 404"],
    ["HTTP 408: Request Timeout", "bad_request", "HTTP 408: Request Timeout"],
    ["HTTP 409", "bad_request", "HTTP 409"],
    ["HTTP 429: 发送太频繁", "bad_request", "HTTP 429: 发送太频繁"],
    ["Request timeout", "stream_timeout", "Request timeout"],
    ["HTTP 504: gateway TIMEOUT", "stream_timeout", "HTTP 504: gateway TIMEOUT"],
    ["HTTP 503: upstream busy", "network_error", "HTTP 503: upstream busy"],
    ["网络异常:ECONNRESET", "network_error", "网络异常:ECONNRESET"],
    ["HTTP 4", "network_error", "HTTP 4"],
  ])("%s", (input, code, message) => {
    expect(classifyTransportFailure(input)).toEqual({ code, message });
  });
});

describe("HttpAiProvider", () => {
  it("needs a transport", () => {
    expect(() => new HttpAiProvider({} as never)).toThrow("HttpAiProvider 需要 transport(用 makeBackendTransport)");
  });

  it("passes chunks through and ends at done; raw items are dropped; error chunks do not stop it", async () => {
    const { transport } = scriptTransport([
      [
        chunk(text("a")),
        { type: "raw", line: "event=x data=y" },
        chunk({ kind: "error", code: "overloaded", message: "忙" }),
        chunk(text("b")),
        { type: "done", elapsedMs: 1 },
        chunk(text("never")),
      ],
    ]);
    const out = await collect(new HttpAiProvider({ transport }).stream(request));
    expect(out).toEqual([text("a"), { kind: "error", code: "overloaded", message: "忙" }, text("b")]);
  });

  it("retries a failure twice with growing waits and ends with the suffixed error", async () => {
    const { transport, attempts } = scriptTransport([[err("HTTP 503: a")], [err("HTTP 503: b")], [err("HTTP 503: c")]]);
    const out = await collect(new HttpAiProvider({ transport, retryBaseDelay: 40 }).stream(request));
    expect(out).toEqual([
      { kind: "retry_notice", attempt: 2, maxAttempts: 3, reason: "HTTP 503: a" },
      { kind: "retry_notice", attempt: 3, maxAttempts: 3, reason: "HTTP 503: b" },
      { kind: "error", code: "network_error", message: "HTTP 503: c(重试 3/3 次)" },
    ]);
    expect(attempts).toHaveLength(3);
    // the base delay after attempt 1, doubled after attempt 2 (timers may fire a millisecond early)
    expect(attempts[1]!.startedAt - attempts[0]!.startedAt).toBeGreaterThanOrEqual(38);
    expect(attempts[2]!.startedAt - attempts[1]!.startedAt).toBeGreaterThanOrEqual(78);
  });

  it("waits at least what the reply asks before the next try", async () => {
    const { transport, attempts } = scriptTransport([
      [{ ...err("HTTP 503: 限流"), retryAfterMs: 150 }],
      [{ ...err("HTTP 503: 限流"), retryAfterMs: 5 }],
      [chunk(text("ok"))],
    ]);
    const out = await collect(new HttpAiProvider({ transport, retryBaseDelay: 10 }).stream(request));
    expect(out.at(-1)).toEqual(text("ok"));
    expect(attempts[1]!.startedAt - attempts[0]!.startedAt).toBeGreaterThanOrEqual(148);
    // the doubled base delay when the reply asks for less
    expect(attempts[2]!.startedAt - attempts[1]!.startedAt).toBeGreaterThanOrEqual(18);
  });

  it("succeeds on a later attempt after a retry notice", async () => {
    const { transport } = scriptTransport([[err("网络异常:ECONNRESET")], [chunk(text("ok"))]]);
    const out = await collect(new HttpAiProvider({ transport, ...fast }).stream(request));
    expect(out).toEqual([{ kind: "retry_notice", attempt: 2, maxAttempts: 3, reason: "网络异常:ECONNRESET" }, text("ok")]);
  });

  it.each([
    ["HTTP 401: x", "auth_expired", "登录已过期,请重新登录"],
    ["HTTP 402: x", "quota_exhausted", "算力 token 已用完,请购买 Token 包或等窗口重置"],
    ["HTTP 429: x", "bad_request", "HTTP 429: x"],
  ])("does not retry %s", async (failure, code, message) => {
    const { transport, attempts } = scriptTransport([[err(failure)], [chunk(text("never"))]]);
    const out = await collect(new HttpAiProvider({ transport, ...fast }).stream(request));
    expect(out).toEqual([{ kind: "error", code, message }]);
    expect(attempts).toHaveLength(1);
  });

  it("does not retry once something was delivered, and gives no suffix", async () => {
    const { transport, attempts } = scriptTransport([[chunk(text("half")), err("网络异常:reset")], [chunk(text("again"))]]);
    const out = await collect(new HttpAiProvider({ transport, ...fast }).stream(request));
    expect(out).toEqual([text("half"), { kind: "error", code: "network_error", message: "网络异常:reset" }]);
    expect(attempts).toHaveLength(1);
  });

  it("gives one stall notice per silent gap and goes on when data comes", async () => {
    const { transport } = scriptTransport([[{ wait: 250 }, chunk(text("a")), { wait: 250 }, chunk(text("b"))]]);
    const out = await collect(new HttpAiProvider({ transport, stallWarnAfter: 40, stallTimeoutAfter: 10_000 }).stream(request));
    expect(out).toEqual([{ kind: "stall", elapsedSeconds: 0.04 }, text("a"), { kind: "stall", elapsedSeconds: 0.04 }, text("b")]);
  });

  it("gives up a silent attempt, aborts its request and retries when nothing was delivered", async () => {
    const { transport, attempts } = scriptTransport([[{ hang: true }], [chunk(text("ok"))]]);
    const out = await collect(
      new HttpAiProvider({ transport, stallWarnAfter: 30, stallTimeoutAfter: 90, ...fast }).stream(request),
    );
    expect(out).toEqual([
      { kind: "stall", elapsedSeconds: 0.03 },
      { kind: "retry_notice", attempt: 2, maxAttempts: 3, reason: "SSE 流停滞超过 0.09s" },
      text("ok"),
    ]);
    expect(attempts[0]!.signal.aborted).toBe(true);
    expect(attempts[0]!.closed).toBe(true);
  });

  it("ends a stall after delivered data with the time-out and no retry", async () => {
    const { transport, attempts } = scriptTransport([[chunk(text("a")), { hang: true }]]);
    const out = await collect(new HttpAiProvider({ transport, stallWarnAfter: 20, stallTimeoutAfter: 60 }).stream(request));
    expect(out).toEqual([text("a"), { kind: "stall", elapsedSeconds: 0.02 }, { kind: "error", code: "stream_timeout", message: "SSE 流停滞超过 0.06s" }]);
    expect(attempts).toHaveLength(1);
  });

  it("answers an aborted caller with cancelled before any attempt", async () => {
    const { transport, attempts } = scriptTransport([[chunk(text("never"))]]);
    const controller = new AbortController();
    controller.abort();
    const out = await collect(new HttpAiProvider({ transport }).stream(request, { signal: controller.signal }));
    expect(out).toEqual([{ kind: "error", code: "cancelled", message: "用户已中断" }]);
    expect(attempts).toHaveLength(0);
  });

  it("stops at once when the caller aborts during a wait: cancelled, request aborted, no retry", async () => {
    const { transport, attempts } = scriptTransport([[chunk(text("a")), { hang: true }], [chunk(text("never"))]]);
    const controller = new AbortController();
    const provider = new HttpAiProvider({ transport, ...fast });
    const out: StreamChunk[] = [];
    for await (const c of provider.stream(request, { signal: controller.signal })) {
      out.push(c);
      if (c.kind === "text") setTimeout(() => controller.abort(), 10);
    }
    expect(out).toEqual([text("a"), { kind: "error", code: "cancelled", message: "用户已中断" }]);
    expect(attempts).toHaveLength(1);
    expect(attempts[0]!.signal.aborted).toBe(true);
  });

  it("ends the wait between attempts when the caller aborts", async () => {
    const { transport, attempts } = scriptTransport([[err("HTTP 503")], [chunk(text("never"))]]);
    const controller = new AbortController();
    const out: StreamChunk[] = [];
    // The wait would outlast the test's own time-out: only the abort can end it.
    for await (const c of new HttpAiProvider({ transport, retryBaseDelay: 3_600_000 }).stream(request, { signal: controller.signal })) {
      out.push(c);
      if (c.kind === "retry_notice") setTimeout(() => controller.abort(), 5);
    }
    expect(out.at(-1)).toEqual({ kind: "error", code: "cancelled", message: "用户已中断" });
    expect(attempts).toHaveLength(1);
  });

  it("aborts the request and closes the transport when the consumer stops reading", async () => {
    const { transport, attempts } = scriptTransport([[chunk(text("a")), chunk(text("b")), { hang: true }]]);
    for await (const c of new HttpAiProvider({ transport }).stream(request)) {
      expect(c).toEqual(text("a"));
      break;
    }
    await sleep(5);
    expect(attempts[0]!.signal.aborted).toBe(true);
    expect(attempts[0]!.closed).toBe(true);
  });

  it("treats a transport that throws like a failed attempt", async () => {
    let calls = 0;
    const transport = () => {
      calls += 1;
      // eslint-disable-next-line require-yield -- a stream that fails before its first event
      return (async function* (): AsyncGenerator<never> {
        throw new Error("fetch failed");
      })();
    };
    const out = await collect(new HttpAiProvider({ transport, ...fast }).stream(request));
    expect(out.at(-1)).toEqual({ kind: "error", code: "network_error", message: "fetch failed(重试 3/3 次)" });
    expect(calls).toBe(3);
  });
});
