import { describe, expect, it } from "vitest";
import { HttpAiProvider, classifyTransportFailure } from "../provider";
import type { StreamChunk } from "../stream_types";
import type { TransportFailure } from "../transport";
import { chunk, collect, scriptTransport, sleep, text } from "./helpers";

const request = { modelId: "m", messages: [] };
const fast = { retryBaseDelay: 5 };
const status = (code: number, message = "") => ({ type: "transportError" as const, failure: { kind: "status" as const, status: code }, message });
const cut = (message: string) => ({ type: "transportError" as const, failure: { kind: "cut" as const }, message });

describe("classification of a failed attempt", () => {
  const rejected = (code: number) => `模型服务拒绝了这次请求(HTTP ${code}),请检查所选模型和对话内容后再试`;
  it.each<[string, TransportFailure, string, string, string]>([
    ["401", { kind: "status", status: 401 }, "未登录或登录已过期", "auth_expired", "登录已过期,请重新登录"],
    ["402", { kind: "status", status: 402 }, "算力不足", "quota_exhausted", "算力 token 已用完,请购买 Token 包或等窗口重置"],
    ["400", { kind: "status", status: 400 }, "bad", "bad_request", `${rejected(400)}。详情:bad`],
    ["404 that said nothing", { kind: "status", status: 404 }, "", "bad_request", rejected(404)],
    // by the status, not by what the body says
    ["408 that says timeout", { kind: "status", status: 408 }, "Request Timeout", "bad_request", `${rejected(408)}。详情:Request Timeout`],
    ["429", { kind: "status", status: 429 }, "发送太频繁", "bad_request", `${rejected(429)}。详情:发送太频繁`],
    ["504", { kind: "status", status: 504 }, "gateway TIMEOUT", "stream_timeout", "模型服务等待超时(HTTP 504),请稍后重试。详情:gateway TIMEOUT"],
    ["503 that says timeout", { kind: "status", status: 503 }, "upstream timeout", "network_error", "模型服务出错(HTTP 503),请稍后重试。详情:upstream timeout"],
    ["500 with a long body", { kind: "status", status: 500 }, "x".repeat(600), "network_error", `模型服务出错(HTTP 500),请稍后重试。详情:${"x".repeat(500)}…[+100]`],
    ["a send past its time limit", { kind: "timeout" }, "Request timeout", "stream_timeout", "模型服务在时限内没有回应,请稍后重试。详情:Request timeout"],
    ["a send with no reply", { kind: "unreachable" }, "网络异常:ECONNREFUSED", "network_error", "连不上模型服务,请检查网络后重试。详情:网络异常:ECONNREFUSED"],
    // a broken read whose text mentions a time-out is still a broken read
    ["a read that broke off", { kind: "cut" }, "Recv failure: Operation timed out", "network_error", "与模型服务的连接中途断开,请检查网络后重试。详情:Recv failure: Operation timed out"],
    ["a reply that is no stream", { kind: "unreadable" }, "后端响应没有 body 流(可能不是 SSE)", "network_error", "后端响应没有 body 流(可能不是 SSE)"],
  ])("%s", (_name, failure, detail, code, message) => {
    expect(classifyTransportFailure(failure, detail)).toEqual({ code, message });
  });
});

const busy = (said: string) => `模型服务出错(HTTP 503),请稍后重试。详情:${said}`;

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
    const { transport, attempts } = scriptTransport([[status(503, "a")], [status(503, "b")], [status(503, "c")]]);
    const out = await collect(new HttpAiProvider({ transport, retryBaseDelay: 40 }).stream(request));
    expect(out).toEqual([
      { kind: "retry_notice", attempt: 2, maxAttempts: 3, reason: busy("a") },
      { kind: "retry_notice", attempt: 3, maxAttempts: 3, reason: busy("b") },
      { kind: "error", code: "network_error", message: `${busy("c")}(重试 3/3 次)` },
    ]);
    expect(attempts).toHaveLength(3);
    // the base delay after attempt 1, doubled after attempt 2 (timers may fire a millisecond early)
    expect(attempts[1]!.startedAt - attempts[0]!.startedAt).toBeGreaterThanOrEqual(38);
    expect(attempts[2]!.startedAt - attempts[1]!.startedAt).toBeGreaterThanOrEqual(78);
  });

  it("waits at least what the reply asks before the next try", async () => {
    const { transport, attempts } = scriptTransport([
      [{ ...status(503, "限流"), retryAfterMs: 150 }],
      [{ ...status(503, "限流"), retryAfterMs: 5 }],
      [chunk(text("ok"))],
    ]);
    const out = await collect(new HttpAiProvider({ transport, retryBaseDelay: 10 }).stream(request));
    expect(out.at(-1)).toEqual(text("ok"));
    expect(attempts[1]!.startedAt - attempts[0]!.startedAt).toBeGreaterThanOrEqual(148);
    // the doubled base delay when the reply asks for less
    expect(attempts[2]!.startedAt - attempts[1]!.startedAt).toBeGreaterThanOrEqual(18);
  });

  it("succeeds on a later attempt after a retry notice", async () => {
    const { transport } = scriptTransport([[cut("ECONNRESET")], [chunk(text("ok"))]]);
    const out = await collect(new HttpAiProvider({ transport, ...fast }).stream(request));
    expect(out).toEqual([{ kind: "retry_notice", attempt: 2, maxAttempts: 3, reason: "与模型服务的连接中途断开,请检查网络后重试。详情:ECONNRESET" }, text("ok")]);
  });

  it.each([
    [401, "auth_expired", "登录已过期,请重新登录"],
    [402, "quota_exhausted", "算力 token 已用完,请购买 Token 包或等窗口重置"],
    [429, "bad_request", "模型服务拒绝了这次请求(HTTP 429),请检查所选模型和对话内容后再试。详情:x"],
  ])("does not retry HTTP %s", async (statusCode, code, message) => {
    const { transport, attempts } = scriptTransport([[status(statusCode, "x")], [chunk(text("never"))]]);
    const out = await collect(new HttpAiProvider({ transport, ...fast }).stream(request));
    expect(out).toEqual([{ kind: "error", code, message }]);
    expect(attempts).toHaveLength(1);
  });

  it("does not retry once something was delivered, and gives no suffix", async () => {
    const { transport, attempts } = scriptTransport([[chunk(text("half")), cut("reset")], [chunk(text("again"))]]);
    const out = await collect(new HttpAiProvider({ transport, ...fast }).stream(request));
    expect(out).toEqual([text("half"), { kind: "error", code: "network_error", message: "与模型服务的连接中途断开,请检查网络后重试。详情:reset" }]);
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
    const { transport, attempts } = scriptTransport([[status(503)], [chunk(text("never"))]]);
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
    expect(out.at(-1)).toEqual({ kind: "error", code: "network_error", message: "连不上模型服务,请检查网络后重试。详情:fetch failed(重试 3/3 次)" });
    expect(calls).toBe(3);
  });
});
