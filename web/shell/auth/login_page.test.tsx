import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiClient, type HttpReply } from "../api/client";
import { ApiResponseError } from "../api/errors";
import { getAuthState, initAuth, setAuthState } from "./auth_store";
import type { AuthApi } from "./auth_service";
import { LoginPage } from "./login_page";
import { TokenStore } from "./token_store";

type Handler = (path: string, body: unknown) => Promise<unknown>;

function withBackend(handler: Handler) {
  const calls: { path: string; body: unknown }[] = [];
  const api: AuthApi = {
    request: async <T,>(path: string, options?: { body?: unknown }): Promise<T> => {
      calls.push({ path, body: options?.body });
      return (await handler(path, options?.body)) as T;
    },
  };
  initAuth(api);
  return calls;
}

const phoneInput = () => screen.getByPlaceholderText<HTMLInputElement>("11 位手机号");
const codeInput = () => screen.getByPlaceholderText<HTMLInputElement>("6 位验证码");
const sendButton = () => screen.getByRole<HTMLButtonElement>("button", { name: /发送验证码|s 后重发|发送中/ });
const signInButton = () => screen.getByRole<HTMLButtonElement>("button", { name: /登录 \/ 注册|登录中/ });

beforeEach(() => {
  localStorage.clear();
  setAuthState({ kind: "unauthenticated" });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("LoginPage", () => {
  it("keeps digits only, at most 11 and 6, and validates both fields", () => {
    withBackend(async () => null);
    render(<LoginPage />);
    expect(screen.getByText("云雀阁AI")).toBeTruthy();
    expect(screen.getByText("你的 AI 助手与知识库")).toBeTruthy();
    fireEvent.change(phoneInput(), { target: { value: "138-1234 5678" } });
    expect(phoneInput().value).toBe("13812345678");
    fireEvent.change(phoneInput(), { target: { value: "138123456789" } });
    expect(phoneInput().value).toBe("13812345678");
    expect(sendButton().disabled).toBe(false);
    expect(signInButton().disabled).toBe(true);

    for (const [typed, kept, sendable] of [
      ["12812345678", "12812345678", false],
      ["1381234567", "1381234567", false],
      ["abc", "", false],
    ] as const) {
      fireEvent.change(phoneInput(), { target: { value: typed } });
      expect(phoneInput().value).toBe(kept);
      expect(sendButton().disabled).toBe(!sendable);
    }

    fireEvent.change(phoneInput(), { target: { value: "13912345678" } });
    fireEvent.change(codeInput(), { target: { value: "12a 34-5678" } });
    expect(codeInput().value).toBe("123456");
    expect(signInButton().disabled).toBe(false);
    fireEvent.change(codeInput(), { target: { value: "12345" } });
    expect(signInButton().disabled).toBe(true);
  });

  it("counts down 60 s after a send and shows the notice", async () => {
    vi.useFakeTimers();
    const calls = withBackend(async () => null);
    render(<LoginPage />);
    fireEvent.change(phoneInput(), { target: { value: "13812345678" } });
    await act(async () => {
      fireEvent.click(sendButton());
    });
    expect(calls).toEqual([{ path: "/api/auth/send-sms", body: { phone: "13812345678" } }]);
    expect(screen.getByRole("status").textContent).toBe("验证码已发送");
    expect(sendButton().textContent).toBe("60s 后重发");
    expect(sendButton().disabled).toBe(true);
    act(() => {
      vi.advanceTimersByTime(3000);
    });
    expect(screen.queryByRole("status")).toBeNull();
    act(() => {
      vi.advanceTimersByTime(57_000);
    });
    expect(sendButton().textContent).toBe("发送验证码");
    expect(sendButton().disabled).toBe(false);
  });

  it("a 429 with retryAfterSeconds 45 shows the backend's message and counts down from 45", async () => {
    vi.useFakeTimers();
    withBackend(async () => {
      throw new ApiResponseError("发送太频繁,请稍后再试", 429, "RateLimited", 45);
    });
    render(<LoginPage />);
    fireEvent.change(phoneInput(), { target: { value: "13812345678" } });
    await act(async () => {
      fireEvent.click(sendButton());
    });
    expect(screen.getByRole("status").textContent).toBe("发送太频繁,请稍后再试");
    expect(sendButton().textContent).toBe("45s 后重发");
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    expect(sendButton().textContent).toBe("44s 后重发");
    act(() => {
      vi.advanceTimersByTime(44_000);
    });
    expect(sendButton().textContent).toBe("发送验证码");
  });

  it("a send without an answer fails after one attempt, in Chinese, without a countdown", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    let sends = 0;
    initAuth(
      new ApiClient<HttpReply>({
        storage: TokenStore,
        onForceLogout: () => undefined,
        baseUrl: "http://backend.test",
        send: async () => {
          sends++;
          throw new TypeError("Failed to connect to 127.0.0.1 port 5212 after 0 ms: Couldn't connect to server");
        },
      }),
    );
    render(<LoginPage />);
    fireEvent.change(phoneInput(), { target: { value: "13812345678" } });
    await act(async () => {
      fireEvent.click(sendButton());
    });
    expect(sends).toBe(1);
    expect(screen.getByRole("status").textContent).toBe("无法连接服务器，请检查网络后重试");
    expect(sendButton().textContent).toBe("发送验证码");
  });

  it.each([
    ["+86 138 0013 8000", "13800138000"],
    ["+86-138-0013-8000", "13800138000"],
    ["8613800138000", "13800138000"],
    ["＋８６ １３８ ００１３ ８０００", "13800138000"],
    ["１３８００１３８０００", "13800138000"],
    ["138 0013 8000", "13800138000"],
    ["86 138 0013 800", "86138001380"], // 12 digits: no country code to drop
    ["(+86) 138 0013 8000", "86138001380"], // only blanks, "+" and "-" are skipped
  ])("pasting %s keeps %s", (pasted, kept) => {
    withBackend(async () => null);
    render(<LoginPage />);
    fireEvent.change(phoneInput(), { target: { value: pasted } });
    expect(phoneInput().value).toBe(kept);
  });

  it("Enter in the code field signs in, but not right after an input-method composition", async () => {
    vi.useFakeTimers();
    const calls = withBackend(async (path) => {
      if (path === "/api/auth/verify") return { accessToken: "a", refreshToken: "r", user: { id: "u9", phone: "13812345678" } };
      return null;
    });
    render(<LoginPage />);
    fireEvent.change(phoneInput(), { target: { value: "13812345678" } });
    fireEvent.change(codeInput(), { target: { value: "123456" } });
    fireEvent.compositionStart(codeInput());
    fireEvent.compositionEnd(codeInput());
    vi.advanceTimersByTime(30);
    await act(async () => {
      fireEvent.keyDown(codeInput(), { key: "Enter" });
    });
    expect(calls.filter((c) => c.path === "/api/auth/verify")).toHaveLength(0);
    vi.advanceTimersByTime(100);
    await act(async () => {
      fireEvent.keyDown(codeInput(), { key: "Enter" });
    });
    expect(calls.filter((c) => c.path === "/api/auth/verify")).toHaveLength(1);
    expect(getAuthState()).toMatchObject({ kind: "authenticated", user: { id: "u9" } });
  });

  it("a failed sign-in keeps the input and shows the message; the reason is shown on arrival", async () => {
    withBackend(async () => {
      throw new ApiResponseError("验证码错误", 400, null, null);
    });
    render(<LoginPage reason="登录已过期,请重新登录" />);
    expect(screen.getByRole("status").textContent).toBe("登录已过期,请重新登录");
    fireEvent.change(phoneInput(), { target: { value: "13812345678" } });
    fireEvent.change(codeInput(), { target: { value: "000000" } });
    await act(async () => {
      fireEvent.click(signInButton());
    });
    expect(screen.getByRole("status").textContent).toBe("验证码错误");
    expect(codeInput().value).toBe("000000");
    expect(getAuthState().kind).toBe("unauthenticated");
  });
});
