// The backend client against the real stand-in backend, through the real host's
// HTTP service.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { memoryTokens, signedInTokens, type MemoryTokens } from "../../test/accounts";
import { addScripts, expireAccess, type LoggedRequest, requests, resetBackend, revokeRefresh, setQuotaExhausted, holdBackendAlone } from "../../test/backend_control";
import { integrationHosts, skipReason } from "../../test/hosts";
import { ApiClient, getApiClient, initApiClient, subscribeQuotaExhausted, type ApiClientOptions } from "./client";
import { ApiResponseError } from "./errors";
import type { QuotaInfo } from "./quota";

await holdBackendAlone();

const enabled = integrationHosts() !== null;

function makeClient(storage: MemoryTokens, extra: Partial<ApiClientOptions> = {}) {
  const onForceLogout = vi.fn();
  const onQuotaExhausted = vi.fn();
  const client = new ApiClient({ storage, onForceLogout, onQuotaExhausted, ...extra });
  return { client, onForceLogout, onQuotaExhausted };
}

/** The request log for a path, waiting until it holds at least `atLeast` entries. */
async function logged(path: string, atLeast = 0): Promise<LoggedRequest[]> {
  for (let i = 0; i < 200; i += 1) {
    const found = await requests(path);
    if (found.length >= atLeast) return found;
    await new Promise((r) => setTimeout(r, 25));
  }
  return requests(path);
}

const failure = async (p: Promise<unknown>) => p.then(() => null, (e: unknown) => e);

describe.skipIf(!enabled)(`backend client through the host${skipReason()}`, () => {
  beforeEach(async () => {
    await resetBackend();
  });

  it("reads the envelope of a real endpoint with the bearer token", async () => {
    const tokens = await signedInTokens();
    const { client } = makeClient(tokens);
    const me = await client.get<{ phone: string; isAdmin: boolean }>("/api/me");
    expect(me).toMatchObject({ phone: tokens.phone, isAdmin: false });
    const [entry] = await logged("/api/me", 1);
    expect(entry?.headers.authorization).toBe(`Bearer ${tokens.access}`);
  });

  describe("token renewal", () => {
    it("two requests that meet 401 together cause one renewal and two re-sends with the new token", async () => {
      const tokens = await signedInTokens();
      const oldAccess = tokens.access;
      const oldRefresh = tokens.refresh;
      await expireAccess({ accessToken: oldAccess! });
      // The renewal answers late, so both 401s arrive while it runs.
      await addScripts({ path: "/api/auth/refresh", steps: [{ sleep: 400 }] });
      const { client, onForceLogout } = makeClient(tokens);

      const [a, b] = await Promise.all([client.get("/api/me"), client.get("/api/usage")]);
      expect(a).toMatchObject({ phone: tokens.phone });
      expect(b).toBeTruthy();

      const refreshes = await logged("/api/auth/refresh", 1);
      expect(refreshes).toHaveLength(1);
      expect(refreshes[0]?.body).toEqual({ refreshToken: oldRefresh });
      expect(refreshes[0]?.headers.authorization).toBeUndefined();
      expect(tokens.access).not.toBe(oldAccess);
      expect(tokens.refresh).not.toBe(oldRefresh);

      for (const path of ["/api/me", "/api/usage"]) {
        const sends = await logged(path, 2);
        expect(sends.map((s) => [s.status, s.headers["x-yq-auth-retried"]])).toEqual([
          [401, undefined],
          [200, "1"],
        ]);
        expect(sends[0]?.headers.authorization).toBe(`Bearer ${oldAccess}`);
        expect(sends[1]?.headers.authorization).toBe(`Bearer ${tokens.access}`);
      }
      expect(onForceLogout).not.toHaveBeenCalled();
    });

    it("returns a 401 of a sign-in path unchanged: no renewal, no sign-out", async () => {
      const tokens = await signedInTokens();
      await addScripts({
        path: "/api/auth/verify",
        steps: [{ status: 401, body: { message: "验证码错误", data: { errorCode: "InvalidCode" } } }],
      });
      const { client, onForceLogout } = makeClient(tokens);
      const err = await failure(client.post("/api/auth/verify", { phone: tokens.phone, code: "000000", deviceId: "d" }));
      expect(err).toBeInstanceOf(ApiResponseError);
      expect(err).toMatchObject({ statusCode: 401, message: "验证码错误", errorCode: "InvalidCode" });
      expect(await requests("/api/auth/refresh")).toEqual([]);
      const [verify] = await logged("/api/auth/verify", 1);
      expect(verify?.headers.authorization).toBeUndefined();
      expect(onForceLogout).not.toHaveBeenCalled();
    });

    it("signs out with 登录已过期 when the backend refuses the refresh token", async () => {
      const tokens = await signedInTokens();
      await expireAccess({ accessToken: tokens.access! });
      await revokeRefresh({ refreshToken: tokens.refresh! });
      const { client, onForceLogout } = makeClient(tokens);
      expect(await failure(client.get("/api/me"))).toMatchObject({ statusCode: 401 });
      expect(onForceLogout).toHaveBeenCalledExactlyOnceWith("登录已过期,请重新登录");
      expect(await logged("/api/auth/refresh", 1)).toHaveLength(1);
    });

    it("signs out with 登录已失效 when there is no refresh token", async () => {
      const tokens = await signedInTokens();
      await expireAccess({ accessToken: tokens.access! });
      tokens.refresh = null;
      const { client, onForceLogout } = makeClient(tokens);
      expect(await failure(client.get("/api/me"))).toMatchObject({ statusCode: 401 });
      expect(onForceLogout).toHaveBeenCalledExactlyOnceWith("登录已失效,请重新登录");
      expect(await requests("/api/auth/refresh")).toEqual([]);
    });

    it("answers a second 401 after the re-send without another renewal", async () => {
      const tokens = await signedInTokens();
      await addScripts({ path: "/api/me", times: 2, steps: [{ status: 401, body: { message: "未登录或登录已过期" } }] });
      const { client, onForceLogout } = makeClient(tokens);
      expect(await failure(client.get("/api/me"))).toMatchObject({ statusCode: 401, message: "未登录或登录已过期" });
      expect(await logged("/api/me", 2)).toHaveLength(2);
      expect(await requests("/api/auth/refresh")).toHaveLength(1);
      expect(onForceLogout).not.toHaveBeenCalled();
    });
  });

  describe("retries", () => {
    it("makes six attempts of a request answered 503 every time", async () => {
      const tokens = await signedInTokens();
      await addScripts({
        path: "/api/usage",
        forever: true,
        steps: [{ status: 503, body: { message: "服务繁忙", data: { errorCode: "Upstream", retryAfterSeconds: 0.01 } } }],
      });
      const { client } = makeClient(tokens);
      const err = await failure(client.get("/api/usage"));
      expect(err).toBeInstanceOf(ApiResponseError);
      expect(err).toMatchObject({ statusCode: 503, message: "服务繁忙", errorCode: "Upstream", retryAfterSeconds: 0.01 });
      expect(await logged("/api/usage", 6)).toHaveLength(6);
    });

    it("retries a POST after a 429 that names retryAfterSeconds, and then succeeds", async () => {
      const tokens = await signedInTokens();
      await addScripts({
        path: "/api/embedding/batch",
        steps: [{ status: 429, body: { message: "请求太频繁", data: { retryAfterSeconds: 0.01 } } }],
      });
      const { client } = makeClient(tokens);
      const result = await client.post<{ vectors: number[][]; dimension: number }>("/api/embedding/batch", { texts: ["你好"] });
      expect(result.dimension).toBe(256);
      const sends = await logged("/api/embedding/batch", 2);
      expect(sends.map((s) => s.status)).toEqual([429, 200]);
      expect(sends[1]?.body).toEqual({ texts: ["你好"] });
    });

    it("gives RateLimited to a 429 without errorCode once the retries are spent", async () => {
      const tokens = await signedInTokens();
      await addScripts({ path: "/api/usage", times: 2, steps: [{ status: 429, body: { message: "慢一点", data: { retryAfterSeconds: 0.01 } } }] });
      const { client } = makeClient(tokens);
      const err = await failure(client.get("/api/usage", { maxRetries: 1 }));
      expect(err).toMatchObject({ statusCode: 429, errorCode: "RateLimited", retryAfterSeconds: 0.01 });
    });

    it("does not retry a 4xx, nor a bare request", async () => {
      const tokens = await signedInTokens();
      await addScripts({ path: "/api/usage", forever: true, steps: [{ status: 503, body: "busy" }] });
      const { client } = makeClient(tokens);
      expect(await failure(client.get("/api/usage", { bare: true }))).toMatchObject({ statusCode: 503, message: "请求失败 (503)" });
      expect(await failure(client.get("/api/nothing-here"))).toMatchObject({ statusCode: 404 });
      expect(await logged("/api/usage", 1)).toHaveLength(1);
      expect(await logged("/api/nothing-here", 1)).toHaveLength(1);
    });
  });

  describe("time limits", () => {
    it("fails with Request timeout when the head is late, and does not retry", async () => {
      const tokens = await signedInTokens();
      await addScripts({ path: "/api/usage", forever: true, steps: [{ sleep: 5000 }] });
      const { client } = makeClient(tokens, { requestTimeoutMs: 300 });
      const err = await failure(client.get("/api/usage"));
      expect(err).toMatchObject({ name: "TimeoutError", message: "Request timeout" });
      const raw = await failure(client.fetchRaw("/api/usage", { timeoutMs: 300 }));
      expect(raw).toMatchObject({ name: "TimeoutError", message: "Request timeout" });
      expect(await logged("/api/usage", 2)).toHaveLength(2);
    });

    it("lets a raw body stream past the raw limit once the head came in time", async () => {
      const tokens = await signedInTokens();
      await addScripts({
        path: "/api/aiproxy/stream",
        steps: [{ head: { status: 200 } }, { text: "第一段" }, { sleep: 600 }, { text: "第二段" }, { stop: "stop" }],
      });
      const { client } = makeClient(tokens, { rawTimeoutMs: 200 });
      const reply = await client.fetchRaw("/api/aiproxy/stream", {
        method: "POST",
        headers: { Accept: "text/event-stream" },
        body: { modelId: "test-small", messages: [] },
      });
      expect(reply.status).toBe(200);
      const text = await reply.text();
      expect(text).toContain("第一段");
      expect(text).toContain("第二段");
    });

    it("stops a raw body stream when the caller cancels", async () => {
      const tokens = await signedInTokens();
      await addScripts({ path: "/api/aiproxy/stream", steps: [{ head: { status: 200 } }, { text: "开头" }, { hang: true }] });
      const { client } = makeClient(tokens);
      const controller = new AbortController();
      const reply = await client.fetchRaw("/api/aiproxy/stream", { method: "POST", body: {}, signal: controller.signal });
      const reader = reply.body!.getReader();
      const first = await reader.read();
      expect(new TextDecoder().decode(first.value)).toContain("开头");
      controller.abort();
      expect(await failure(reader.read())).toMatchObject({ name: "AbortError" });
      await vi.waitFor(async () => expect((await requests("/api/aiproxy/stream"))[0]?.disconnected).toBe(true), { timeout: 20_000, interval: 25 });
    });
  });

  describe("quota", () => {
    it("hands a 402 to the quota listeners once and still fails the request with it", async () => {
      const tokens = await signedInTokens();
      await setQuotaExhausted(true);
      const single = initApiClient({ storage: tokens, onForceLogout: vi.fn() });
      expect(getApiClient()).toBe(single);
      const seen: QuotaInfo[] = [];
      const remove = subscribeQuotaExhausted((info) => seen.push(info));
      try {
        const err = await failure(single.post("/api/embedding/batch", { texts: ["x"] }));
        expect(err).toBeInstanceOf(ApiResponseError);
        expect(err).toMatchObject({ statusCode: 402, message: "算力不足", errorCode: "QuotaExhausted" });
        expect(seen).toEqual([
          {
            window5hRemaining: 0,
            window7dRemaining: 12000,
            tokenPackBalance: 0,
            rmbToTokenRate: 100000,
            window5hResetsAt: "2025-01-01T12:00:00Z",
            window7dResetsAt: "2025-01-05T00:00:00Z",
            backendMessage: "算力不足",
          },
        ]);
        expect(await logged("/api/embedding/batch", 1)).toHaveLength(1);

        const raw = await single.fetchRaw("/api/aiproxy/stream", { method: "POST", body: {} });
        expect(raw.status).toBe(402);
        await expect(raw.json()).resolves.toMatchObject({ message: "算力不足" });
        expect(seen).toHaveLength(2);
      } finally {
        remove();
        await setQuotaExhausted(false);
      }
    });

    it("calls the listeners for a 402 that is no JSON with zeros", async () => {
      const tokens = await signedInTokens();
      await addScripts({ path: "/api/vision/analyze", steps: [{ status: 402, body: "余额不足" }] });
      const single = initApiClient({ storage: tokens, onForceLogout: vi.fn() });
      const listener = vi.fn();
      const remove = subscribeQuotaExhausted(listener);
      try {
        expect(await failure(single.post("/api/vision/analyze", {}))).toMatchObject({ statusCode: 402, message: "请求失败 (402)" });
        expect(listener).toHaveBeenCalledExactlyOnceWith(
          expect.objectContaining({ window5hRemaining: 0, rmbToTokenRate: 100000, backendMessage: null }),
        );
      } finally {
        remove();
      }
    });
  });

  it("sends no Authorization header for an empty stored token", async () => {
    const { client } = makeClient(memoryTokens("", null));
    await addScripts({ path: "/api/me", steps: [{ status: 200, body: { message: "ok", data: null } }] });
    await expect(client.get("/api/me")).resolves.toBeNull();
    const [entry] = await logged("/api/me", 1);
    expect(entry?.headers.authorization).toBeUndefined();
  });
});
