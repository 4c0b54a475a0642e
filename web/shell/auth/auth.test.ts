// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiClient, type HttpReply, type HttpSendInit } from "../api/client";
import { ApiResponseError, NetworkError, RequestTimeoutError, TEXT_NO_CONNECTION } from "../api/errors";
import { getAdminStatus, probeAdmin, resetAdminStatus } from "./admin_status";
import {
  checkAuthOnBoot,
  forceLogout,
  getAuthState,
  initAuth,
  retryAuthCheckNow,
  sendSmsCode,
  setAuthState,
  signIn,
  signOut,
  TEXT_BOOT_OFFLINE,
} from "./auth_store";
import { AuthService, TEXT_REFRESH_MISSING_REFRESH, type AuthApi } from "./auth_service";
import { ImeEnterGuard } from "./ime_enter_guard";
import { ACCESS_TOKEN_KEY, DEVICE_ID_KEY, makeDeviceId, REFRESH_TOKEN_KEY, TokenStore, USER_ID_KEY } from "./token_store";
import { AuthError, maskPhone, readAuthUser, toAuthError } from "./types";

type Route = (init: HttpSendInit, body: Record<string, unknown>) => { status: number; json: unknown } | Error;

function reply(status: number, json: unknown): HttpReply {
  const text = JSON.stringify(json);
  const r: HttpReply = { status, body: null, text: async () => text, clone: () => r };
  return r;
}

/** A real client over a scripted transport. */
function clientWith(routes: Record<string, Route>) {
  const calls: { path: string; init: HttpSendInit; body: Record<string, unknown> }[] = [];
  const client = new ApiClient<HttpReply>({
    storage: TokenStore,
    onForceLogout: forceLogout,
    baseUrl: "http://backend.test",
    retryTiming: { baseDelayMs: 0, jitterMs: 0, maxDelayMs: 0 },
    send: async (url, init) => {
      const path = url.replace("http://backend.test", "");
      const body = typeof init.body === "string" ? (JSON.parse(init.body) as Record<string, unknown>) : {};
      calls.push({ path, init, body });
      const route = routes[path];
      if (!route) return reply(404, { message: "no route" });
      const out = route(init, body);
      if (out instanceof Error) throw out;
      return reply(out.status, out.json);
    },
  });
  return { client, calls };
}

const USER = { id: "u1", phone: "13812345678", nickname: "小明", createdAt: "2026-01-01T00:00:00Z" };

beforeEach(() => {
  localStorage.clear();
  setAuthState({ kind: "unknown" });
  resetAdminStatus();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("records", () => {
  it("reads users leniently and turns every failure into an AuthError", () => {
    expect(readAuthUser(["x"])).toEqual({ id: "", phone: "", nickname: null, organizationId: null, createdAt: "", lastLoginAt: null });
    expect(readAuthUser({ id: 5, phone: "1", nickname: 3, lastLoginAt: "t" })).toMatchObject({ id: "", phone: "1", nickname: null, lastLoginAt: "t" });
    const api = toAuthError(new ApiResponseError("太频繁", 429, "RateLimited", 45));
    expect([api.name, api.message, api.statusCode, api.errorCode, api.retryAfterSeconds]).toEqual(["AuthError", "太频繁", 429, "RateLimited", 45]);
    // No HTTP answer: the user reads Chinese, the transport's text stays for the log.
    for (const noAnswer of [new NetworkError("Failed to connect to 127.0.0.1 port 5212"), new RequestTimeoutError()]) {
      const net = toAuthError(noAnswer);
      expect([net.statusCode, net.errorCode, net.message, net.cause]).toEqual([0, "Network", TEXT_NO_CONNECTION, noAnswer]);
    }
    const other = toAuthError(new Error("odd"));
    expect([other.statusCode, other.errorCode, other.message]).toEqual([0, "Network", "odd"]);
    const same = new AuthError("x", 1);
    expect(toAuthError(same)).toBe(same);
  });

  it.each([
    ["13812345678", "138****5678"],
    ["12345", "12345"],
    ["", ""],
  ])("maskPhone(%s) = %s", (phone, shown) => {
    expect(maskPhone({ phone })).toBe(shown);
  });

  it("makes lower-case version-4 device ids, also without a UUID generator", () => {
    const re = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
    expect(makeDeviceId()).toMatch(re);
    const fixed = makeDeviceId({ getRandomValues: (b) => b.fill(0xff) });
    expect(fixed).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
    expect(makeDeviceId({ getRandomValues: (b) => b.fill(0) })).toBe("00000000-0000-4000-8000-000000000000");
  });
});

describe("ImeEnterGuard", () => {
  it("swallows Enter during and within 50 ms after a composition", () => {
    let now = 1000;
    const guard = new ImeEnterGuard({ now: () => now });
    expect(guard.isImeEnter({})).toBe(false);
    expect(guard.isImeEnter({ nativeEvent: { isComposing: true } })).toBe(true);
    guard.onCompositionStart();
    expect(guard.isImeEnter({})).toBe(true);
    guard.onCompositionEnd();
    now += 30;
    expect(guard.isImeEnter({})).toBe(true);
    now += 20;
    expect(guard.isImeEnter({})).toBe(false);
  });
});

describe("boot check", () => {
  it("without an access token lands signed out with no reason", async () => {
    initAuth(clientWith({}).client);
    await checkAuthOnBoot();
    expect(getAuthState()).toEqual({ kind: "unauthenticated" });
  });

  it("a refused access token with an accepted refresh token signs in silently", async () => {
    localStorage.setItem(ACCESS_TOKEN_KEY, "old-access");
    localStorage.setItem(REFRESH_TOKEN_KEY, "good-refresh");
    const seen: string[] = [];
    const { client } = clientWith({
      "/api/me": (init) => {
        seen.push(init.headers.Authorization ?? "");
        return init.headers.Authorization === "Bearer new-access"
          ? { status: 200, json: { data: USER } }
          : { status: 401, json: { message: "token expired" } };
      },
      "/api/auth/refresh": (_init, body) =>
        body.refreshToken === "good-refresh"
          ? { status: 200, json: { data: { accessToken: "new-access", refreshToken: "next-refresh" } } }
          : { status: 401, json: { message: "bad" } },
    });
    initAuth(client);
    const states: string[] = [];
    const off = (await import("./auth_store")).subscribeAuthState(() => states.push(getAuthState().kind));
    await checkAuthOnBoot();
    off();
    expect(getAuthState()).toMatchObject({ kind: "authenticated", user: { id: "u1", phone: "13812345678" } });
    expect(states).toEqual(["authenticated"]);
    expect(seen).toEqual(["Bearer old-access", "Bearer new-access"]);
    expect(localStorage.getItem(ACCESS_TOKEN_KEY)).toBe("new-access");
    expect(localStorage.getItem(REFRESH_TOKEN_KEY)).toBe("next-refresh");
  });

  it("renews by itself when the client hands back the 401", async () => {
    localStorage.setItem(ACCESS_TOKEN_KEY, "old");
    localStorage.setItem(REFRESH_TOKEN_KEY, "r1");
    let meCalls = 0;
    const api: AuthApi = {
      request: async <T,>(path: string, options?: { body?: unknown }): Promise<T> => {
        if (path === "/api/me") {
          meCalls++;
          if (localStorage.getItem(ACCESS_TOKEN_KEY) !== "a2") throw new ApiResponseError("expired", 401, null, null);
          return USER as T;
        }
        if (path === "/api/auth/refresh") {
          expect(options?.body).toEqual({ refreshToken: "r1" });
          return { accessToken: "a2", refreshToken: "r2" } as T;
        }
        throw new Error("unexpected " + path);
      },
    };
    initAuth(api);
    await checkAuthOnBoot();
    expect(getAuthState().kind).toBe("authenticated");
    expect(meCalls).toBe(2);
    expect(localStorage.getItem(REFRESH_TOKEN_KEY)).toBe("r2");
  });

  it("an unreachable backend keeps the tokens, asks again after 5, 10, then every 30 s and enters once it answers", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    localStorage.setItem(ACCESS_TOKEN_KEY, "a");
    localStorage.setItem(REFRESH_TOKEN_KEY, "r");
    localStorage.setItem(USER_ID_KEY, "u1");
    let up = false;
    const { client, calls } = clientWith({
      "/api/me": () => (up ? { status: 200, json: { data: USER } } : new Error("Failed to connect to 127.0.0.1 port 5212")),
    });
    initAuth(client);
    await checkAuthOnBoot();
    expect(calls.length).toBe(1); // no retries inside the client: the check repeats by itself
    expect(getAuthState()).toEqual({ kind: "unknown", retryNotice: TEXT_BOOT_OFFLINE });
    expect([ACCESS_TOKEN_KEY, REFRESH_TOKEN_KEY, USER_ID_KEY].map((k) => localStorage.getItem(k))).toEqual(["a", "r", "u1"]);

    const meCalls = () => calls.filter((c) => c.path === "/api/me").length;
    for (const [wait, expected] of [
      [4_999, 1],
      [1, 2],
      [9_999, 2],
      [1, 3],
      [29_999, 3],
      [1, 4],
      [30_000, 5],
    ] as const) {
      await vi.advanceTimersByTimeAsync(wait);
      expect(meCalls()).toBe(expected);
    }
    // The button asks at once; then the backend is back.
    up = true;
    await retryAuthCheckNow();
    expect(meCalls()).toBe(6);
    expect(getAuthState()).toMatchObject({ kind: "authenticated", user: { id: "u1" } });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(meCalls()).toBe(6); // nothing left scheduled
  });

  it.each([
    { name: "a server error", me: { status: 503, json: { message: "服务维护中" } }, refresh: null, notice: "服务维护中，正在重试…" },
    { name: "a renewal without an answer", me: { status: 401, json: { message: "expired" } }, refresh: new Error("down"), notice: TEXT_BOOT_OFFLINE },
  ])("$name keeps the sign-in and waits to ask again", async ({ me, refresh, notice }) => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    localStorage.setItem(ACCESS_TOKEN_KEY, "a");
    localStorage.setItem(REFRESH_TOKEN_KEY, "r");
    const { client } = clientWith({ "/api/me": () => me, "/api/auth/refresh": () => refresh ?? { status: 500, json: {} } });
    initAuth(client);
    await checkAuthOnBoot();
    expect(getAuthState()).toEqual({ kind: "unknown", retryNotice: notice });
    expect(localStorage.getItem(ACCESS_TOKEN_KEY)).toBe("a");
    expect(localStorage.getItem(REFRESH_TOKEN_KEY)).toBe("r");
  });

  it("a 403 is a refusal: tokens cleared, the login page with the backend's reason", async () => {
    localStorage.setItem(ACCESS_TOKEN_KEY, "a");
    localStorage.setItem(REFRESH_TOKEN_KEY, "r");
    const { client, calls } = clientWith({ "/api/me": () => ({ status: 403, json: { message: "账号已停用" } }) });
    initAuth(client);
    await checkAuthOnBoot();
    expect(getAuthState()).toEqual({ kind: "unauthenticated", reason: "账号已停用" });
    expect(localStorage.getItem(ACCESS_TOKEN_KEY)).toBeNull();
    expect(calls.map((c) => c.path)).toEqual(["/api/me"]);
  });

  it("a failed renewal signs out with the first error as reason", async () => {
    localStorage.setItem(ACCESS_TOKEN_KEY, "a");
    localStorage.setItem(REFRESH_TOKEN_KEY, "r");
    const api: AuthApi = {
      request: async <T,>(path: string): Promise<T> => {
        if (path === "/api/me") throw new ApiResponseError("未登录", 401, null, null);
        return { accessToken: "x" } as T; // no refresh token in the reply
      },
    };
    initAuth(api);
    await expect(new AuthService(api).refresh("r")).rejects.toMatchObject({ message: TEXT_REFRESH_MISSING_REFRESH, errorCode: "Protocol" });
    await checkAuthOnBoot();
    expect(getAuthState()).toEqual({ kind: "unauthenticated", reason: "未登录" });
    expect(localStorage.getItem(ACCESS_TOKEN_KEY)).toBeNull();
  });
});

describe("sign-in and sign-out", () => {
  it("send and sign-in make one attempt: a 429 comes back as it is, no answer reads in Chinese", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { client, calls } = clientWith({
      "/api/auth/send-sms": () => ({ status: 429, json: { message: "发送太频繁", data: { retryAfterSeconds: 42 } } }),
      "/api/auth/verify": () => new Error("Failed to connect to 127.0.0.1 port 5212"),
    });
    initAuth(client);
    await expect(sendSmsCode("13812345678")).rejects.toMatchObject({ statusCode: 429, errorCode: "RateLimited", retryAfterSeconds: 42 });
    await expect(signIn({ phone: "13812345678", code: "123456" })).rejects.toMatchObject({ statusCode: 0, message: TEXT_NO_CONNECTION });
    expect(calls.map((c) => c.path)).toEqual(["/api/auth/send-sms", "/api/auth/verify"]);
    expect(getAuthState().kind).toBe("unknown");
  });

  it("stores tokens, and sign-out keeps the device id for the next sign-in", async () => {
    const { client, calls } = clientWith({
      "/api/auth/verify": (_i, body) => ({
        status: 200,
        json: { data: { accessToken: "A-" + String(body.code), refreshToken: "R", user: USER } },
      }),
      "/api/auth/logout": () => ({ status: 500, json: { message: "boom" } }),
    });
    initAuth(client);
    const user = await signIn({ phone: "13812345678", code: "123456" });
    expect(user.id).toBe("u1");
    expect(getAuthState().kind).toBe("authenticated");
    expect(localStorage.getItem(ACCESS_TOKEN_KEY)).toBe("A-123456");
    expect(localStorage.getItem(USER_ID_KEY)).toBe("u1");
    const deviceId = localStorage.getItem(DEVICE_ID_KEY);
    expect(deviceId).toMatch(/^[0-9a-f-]{36}$/);
    const verify = calls.find((c) => c.path === "/api/auth/verify")!;
    expect(verify.init.headers.Authorization).toBeUndefined();

    await signOut(); // the failing logout call does not stop it
    expect(calls.some((c) => c.path === "/api/auth/logout" && c.body.refreshToken === "R")).toBe(true);
    expect(getAuthState()).toEqual({ kind: "unauthenticated" });
    expect(localStorage.getItem(ACCESS_TOKEN_KEY)).toBeNull();
    expect(localStorage.getItem(DEVICE_ID_KEY)).toBe(deviceId);

    await signIn({ phone: "13812345678", code: "654321" });
    const verifies = calls.filter((c) => c.path === "/api/auth/verify");
    expect(verifies.map((c) => c.body.deviceId)).toEqual([deviceId, deviceId]);
  });

  it("a forced sign-out from the client shows its reason", async () => {
    localStorage.setItem(ACCESS_TOKEN_KEY, "a");
    localStorage.setItem(REFRESH_TOKEN_KEY, "revoked");
    const { client } = clientWith({
      "/api/conversations": () => ({ status: 401, json: { message: "expired" } }),
      "/api/auth/refresh": () => ({ status: 401, json: { message: "revoked" } }),
    });
    setAuthState({ kind: "authenticated", user: readAuthUser(USER) });
    await expect(client.get("/api/conversations")).rejects.toBeInstanceOf(ApiResponseError);
    expect(getAuthState()).toEqual({ kind: "unauthenticated", reason: "登录已过期,请重新登录" });
    expect(localStorage.getItem(REFRESH_TOKEN_KEY)).toBeNull();
  });
});

describe("probeAdmin", () => {
  it("is single-flight and means no on any failure", async () => {
    let resolve: (v: unknown) => void = () => undefined;
    const request = vi.fn(() => new Promise((r) => (resolve = r)));
    const api = { request } as unknown as AuthApi;
    const a = probeAdmin(api);
    const b = probeAdmin(api);
    expect(a).toBe(b);
    resolve({ isAdmin: true });
    expect(await a).toBe("yes");
    expect(getAdminStatus()).toBe("yes");
    expect(request).toHaveBeenCalledTimes(1);

    resetAdminStatus();
    expect(getAdminStatus()).toBe("unknown");
    expect(await probeAdmin({ request: async () => ({ isAdmin: "true" }) } as unknown as AuthApi)).toBe("no");
    resetAdminStatus();
    expect(await probeAdmin({ request: async () => Promise.reject(new Error("x")) })).toBe("no");
  });
});
