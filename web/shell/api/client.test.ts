import { describe, expect, it, vi } from "vitest";
import { HttpResponse } from "../../platform/http";
import { ApiClient, type HttpSendInit, type TokenStorage } from "./client";
import { ApiResponseError } from "./errors";

function reply(status: number, body: string | null = null): HttpResponse {
  const stream =
    body === null
      ? null
      : new ReadableStream<Uint8Array>({
          start(c) {
            c.enqueue(new TextEncoder().encode(body));
            c.close();
          },
        });
  return new HttpResponse({ status, statusText: "", headers: new Headers(), url: "", redirected: false }, stream);
}

const json = (status: number, value: unknown) => reply(status, JSON.stringify(value));

function tokens(access: string | null, refresh: string | null): TokenStorage & { access: string | null; refresh: string | null } {
  const store = {
    access,
    refresh,
    getAccessToken: () => store.access,
    getRefreshToken: () => store.refresh,
    setAccessToken: (t: string) => {
      store.access = t;
    },
    setRefreshToken: (t: string) => {
      store.refresh = t;
    },
  };
  return store;
}

/** A client over a scripted transport that records what it was asked to send. */
function harness(answers: Array<HttpResponse | ((url: string, init: HttpSendInit) => Promise<HttpResponse>)>, storage = tokens("at", "rt")) {
  const sent: Array<{ url: string; init: HttpSendInit }> = [];
  const onForceLogout = vi.fn();
  const onQuotaExhausted = vi.fn();
  const client = new ApiClient({
    baseUrl: "https://backend.test/",
    storage,
    onForceLogout,
    onQuotaExhausted,
    retryTiming: { baseDelayMs: 0, jitterMs: 0 },
    send: async (url, init) => {
      sent.push({ url, init });
      const next = answers.shift();
      if (!next) throw new Error(`unexpected send to ${url}`);
      return typeof next === "function" ? next(url, init) : next;
    },
  });
  return { client, sent, storage, onForceLogout, onQuotaExhausted };
}

describe("envelope", () => {
  it.each<[string, HttpResponse, unknown]>([
    ["the data of a 2xx", json(200, { message: "ok", data: { a: 1 } }), { a: 1 }],
    ["null for a 2xx without data", json(201, { message: "ok" }), null],
    ["null for a 2xx that is no JSON", reply(200, "<html>"), null],
    ["null for a 2xx without body", reply(204), null],
    ["null for a 2xx whose body is a list", json(200, [1, 2]), null],
  ])("gives %s", async (_name, answer, expected) => {
    const { client } = harness([answer]);
    await expect(client.get("/api/x")).resolves.toEqual(expected);
  });

  it.each<[string, HttpResponse, Partial<ApiResponseError>]>([
    [
      "message and codes of a failure",
      json(400, { message: "手机号不对", data: { errorCode: "InvalidPhone", retryAfterSeconds: 3 } }),
      { message: "手机号不对", statusCode: 400, errorCode: "InvalidPhone", retryAfterSeconds: 3 },
    ],
    [
      "the status text for a body that is no JSON",
      reply(404, "nope"),
      { message: "请求失败 (404)", statusCode: 404, errorCode: null, retryAfterSeconds: null },
    ],
    [
      "RateLimited for a 429 without errorCode",
      json(429, { message: "慢点", data: { retryAfterSeconds: "5" } }),
      { message: "慢点", statusCode: 429, errorCode: "RateLimited", retryAfterSeconds: null },
    ],
  ])("throws ApiResponseError with %s", async (_name, answer, expected) => {
    const { client } = harness([answer]);
    const err = await client.get("/api/x", { maxRetries: 0 }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiResponseError);
    expect(err).toMatchObject({ name: "ApiResponseError", ...expected });
  });

  it("says 请求失败 (502) after the retries of a 502 that is no JSON", async () => {
    const { client, sent } = harness([reply(502, "bad gateway"), reply(502, "bad gateway")]);
    await expect(client.get("/api/x", { maxRetries: 1 })).rejects.toMatchObject({ message: "请求失败 (502)" });
    expect(sent).toHaveLength(2);
  });
});

describe("headers and address", () => {
  it("sends JSON with the bearer token to baseUrl + path", async () => {
    const { client, sent } = harness([json(200, { data: 1 })]);
    await client.post("/api/embedding/batch", { texts: ["a"] });
    expect(sent[0]?.url).toBe("https://backend.test/api/embedding/batch");
    expect(sent[0]?.init).toMatchObject({
      method: "POST",
      body: '{"texts":["a"]}',
      headers: { "Content-Type": "application/json", Authorization: "Bearer at" },
    });
  });

  it("keeps the caller's content type, sends a text unchanged and uses a path beginning with http as the address", async () => {
    const { client, sent } = harness([json(200, {})]);
    await client.post("https://other.test/upload", "raw text", { headers: { "content-type": "text/plain" } });
    expect(sent[0]?.url).toBe("https://other.test/upload");
    expect(sent[0]?.init.body).toBe("raw text");
    expect(sent[0]?.init.headers).toEqual({ "content-type": "text/plain", Authorization: "Bearer at" });
  });

  it("sends a multipart form unchanged and without a content type of its own", async () => {
    const { client, sent } = harness([json(200, {})]);
    const form = new FormData();
    form.append("zipFile", "x");
    await client.post("/api/admin/marketplace/plugins", form);
    expect(sent[0]?.init.body).toBe(form);
    expect(sent[0]?.init.headers).toEqual({ Authorization: "Bearer at" });
  });

  it.each<[string, ReturnType<typeof tokens>, string, { bare?: boolean }]>([
    ["an empty access token", tokens("", "rt"), "/api/me", {}],
    ["no access token", tokens(null, "rt"), "/api/me", {}],
    ["a sign-in path", tokens("at", "rt"), "/api/auth/send-sms", {}],
    ["a bare request", tokens("at", "rt"), "/api/me", { bare: true }],
  ])("sends no Authorization header for %s", async (_name, storage, path, options) => {
    const { client, sent } = harness([json(200, {})], storage);
    await client.get(path, options);
    expect(Object.keys(sent[0]?.init.headers ?? {})).not.toContain("Authorization");
  });

  it("refuses raw mode in request before sending anything", async () => {
    const { client, sent } = harness([]);
    await expect(client.request("/api/x", { raw: true })).rejects.toThrow("ApiClient.request 不该用 raw 模式;用 fetchRaw");
    expect(sent).toHaveLength(0);
  });

  it("gives a transport failure as 网络异常 after the retries", async () => {
    const fail = async () => Promise.reject(new TypeError("connection refused"));
    const { client, sent } = harness([fail, fail, fail]);
    await expect(client.get("/api/x", { maxRetries: 2 })).rejects.toThrow("网络异常:connection refused");
    expect(sent).toHaveLength(3);
  });
});

describe("token renewal", () => {
  const unauthorized = () => json(401, { message: "未登录或登录已过期", data: { errorCode: "TokenExpired" } });

  it("re-sends once with the new token and X-Yq-Auth-Retried, keeping the old refresh token when none comes back", async () => {
    const h = harness([unauthorized(), json(200, { data: { accessToken: "at2" } }), json(200, { data: "me" })]);
    await expect(h.client.get("/api/me", { headers: { "X-Trace": "t" } })).resolves.toBe("me");
    expect(h.sent.map((s) => s.url)).toEqual([
      "https://backend.test/api/me",
      "https://backend.test/api/auth/refresh",
      "https://backend.test/api/me",
    ]);
    expect(h.sent[1]?.init).toMatchObject({
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: '{"refreshToken":"rt"}',
    });
    expect(h.sent[1]?.init.headers).not.toHaveProperty("Authorization");
    expect(h.sent[2]?.init.headers).toEqual({ "X-Trace": "t", "X-Yq-Auth-Retried": "1", Authorization: "Bearer at2" });
    expect(h.storage).toMatchObject({ access: "at2", refresh: "rt" });
    expect(h.onForceLogout).not.toHaveBeenCalled();
  });

  it.each<[string, HttpResponse]>([
    ["status 500", json(500, { message: "boom" })],
    ["status 201", json(201, { data: { accessToken: "x" } })],
    ["no data.accessToken", json(200, { data: { refreshToken: "rt2" } })],
    ["an empty accessToken", json(200, { data: { accessToken: "" } })],
    ["a body that is no JSON", reply(200, "{")],
  ])("keeps the user signed in and answers the first 401 after a renewal with %s", async (_name, renewal) => {
    const h = harness([unauthorized(), renewal]);
    const err = await h.client.get("/api/me").catch((e: unknown) => e);
    expect(err).toMatchObject({ name: "ApiResponseError", statusCode: 401, errorCode: "TokenExpired" });
    expect(h.sent).toHaveLength(2);
    expect(h.onForceLogout).not.toHaveBeenCalled();
    expect(h.storage).toMatchObject({ access: "at", refresh: "rt" });
  });

  it.each([401, 403])("signs out with 登录已过期 when the renewal is refused with %i", async (status) => {
    const h = harness([unauthorized(), json(status, { message: "no" })]);
    await expect(h.client.get("/api/me")).rejects.toMatchObject({ statusCode: 401 });
    expect(h.onForceLogout).toHaveBeenCalledExactlyOnceWith("登录已过期,请重新登录");
  });

  it.each([null, ""])("signs out with 登录已失效 when the refresh token is %j, without asking for a renewal", async (refresh) => {
    const h = harness([unauthorized()], tokens("at", refresh));
    await expect(h.client.get("/api/me")).rejects.toMatchObject({ statusCode: 401 });
    expect(h.sent).toHaveLength(1);
    expect(h.onForceLogout).toHaveBeenCalledExactlyOnceWith("登录已失效,请重新登录");
  });

  it("answers a second 401 after the re-send without another renewal", async () => {
    const h = harness([unauthorized(), json(200, { data: { accessToken: "at2", refreshToken: "rt2" } }), unauthorized()]);
    await expect(h.client.get("/api/me")).rejects.toMatchObject({ statusCode: 401 });
    expect(h.sent).toHaveLength(3);
    expect(h.storage).toMatchObject({ access: "at2", refresh: "rt2" });
    expect(h.onForceLogout).not.toHaveBeenCalled();
  });

  it("returns a raw 401 unchanged when the renewal fails", async () => {
    const h = harness([unauthorized(), json(503, {})]);
    const raw = await h.client.fetchRaw("/api/aiproxy/stream", { method: "POST", body: {} });
    expect(raw.status).toBe(401);
    await expect(raw.json()).resolves.toMatchObject({ data: { errorCode: "TokenExpired" } });
  });
});

describe("quota", () => {
  it("hands the parsed 402 body to the quota hook once and still throws the 402", async () => {
    const h = harness([json(402, { message: "算力不足", data: { errorCode: "QuotaExhausted" } })]);
    await expect(h.client.post("/api/embedding/batch", {})).rejects.toMatchObject({
      statusCode: 402,
      message: "算力不足",
    });
    expect(h.onQuotaExhausted).toHaveBeenCalledExactlyOnceWith({ message: "算力不足", data: { errorCode: "QuotaExhausted" } });
  });

  it("hands null for a 402 that is no JSON, and a failing hook changes nothing", async () => {
    const h = harness([reply(402, "payment required")]);
    h.onQuotaExhausted.mockRejectedValueOnce(new Error("hook failed"));
    const raw = await h.client.fetchRaw("/api/images/generate", { method: "POST", body: {} });
    expect(h.onQuotaExhausted).toHaveBeenCalledExactlyOnceWith(null);
    expect(raw.status).toBe(402);
    await expect(raw.text()).resolves.toBe("payment required");
  });
});

describe("time limits and cancelling", () => {
  it("bounds only the wait for the head: a raw body may arrive after the limit", async () => {
    let push!: (text: string) => void;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        push = (text) => {
          c.enqueue(new TextEncoder().encode(text));
          c.close();
        };
      },
    });
    const head = new HttpResponse({ status: 200, statusText: "", headers: new Headers(), url: "", redirected: false }, body);
    const { client } = harness([head]);
    const raw = await client.fetchRaw("/api/aiproxy/stream", { timeoutMs: 5 });
    await new Promise((r) => setTimeout(r, 30));
    push("data: late\n\n");
    await expect(raw.text()).resolves.toBe("data: late\n\n");
  });

  it("fails a send whose head does not come in time with Request timeout, and does not retry it", async () => {
    const hang = (_url: string, init: HttpSendInit) =>
      new Promise<HttpResponse>((_resolve, reject) =>
        init.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
      );
    const { client, sent } = harness([hang, hang]);
    const err = await client.get("/api/me", { timeoutMs: 5 }).catch((e: unknown) => e);
    expect(err).toMatchObject({ name: "TimeoutError", message: "Request timeout" });
    expect(sent).toHaveLength(1);
  });

  it("fails with an abort error when the caller cancels while waiting for the head", async () => {
    const controller = new AbortController();
    const hang = (_url: string, init: HttpSendInit) =>
      new Promise<HttpResponse>((_resolve, reject) => {
        init.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        queueMicrotask(() => controller.abort());
      });
    const { client, sent } = harness([hang]);
    const err = await client.get("/api/me", { signal: controller.signal }).catch((e: unknown) => e);
    expect(err).toMatchObject({ name: "AbortError" });
    expect(sent).toHaveLength(1);
  });

  it("sends nothing for a signal cancelled beforehand", async () => {
    const controller = new AbortController();
    controller.abort();
    const { client, sent } = harness([]);
    await expect(client.get("/api/me", { signal: controller.signal, skipRetry: true })).rejects.toMatchObject({
      name: "AbortError",
      message: "Aborted by user",
    });
    await expect(client.fetchRaw("/api/me", { signal: controller.signal })).rejects.toMatchObject({ name: "AbortError" });
    expect(sent).toHaveLength(0);
  });
});
