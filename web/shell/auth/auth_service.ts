import type { RequestOptions } from "../api/client";
import { errorMessage, isNoAnswerError } from "../api/errors";
import { AuthError, readAuthUser, readSignInResult, toAuthError, type AuthUser, type SignInResult } from "./types";

/** The part of the backend client the sign-in calls need. */
export interface AuthApi {
  request<T = unknown>(path: string, options?: RequestOptions): Promise<T>;
}

export const TEXT_REFRESH_MISSING_ACCESS = "refresh 响应缺 accessToken";
export const TEXT_REFRESH_MISSING_REFRESH = "refresh 响应缺 refreshToken(后端需 P1-i rotation 支持)";

/**
 * Calls the user waits on (sending the code, signing in, the start-up check) make
 * one attempt with a shorter limit: the user presses again, or the start-up check
 * repeats by itself, and a 429 reaches the page with its `retryAfterSeconds`.
 */
export const INTERACTIVE_TIMEOUT_MS = 15_000;
const INTERACTIVE: RequestOptions = { skipRetry: true, timeoutMs: INTERACTIVE_TIMEOUT_MS };

export class AuthService {
  constructor(private readonly api: AuthApi) {}

  async #call<T>(path: string, options: RequestOptions): Promise<T> {
    try {
      return await this.api.request<T>(path, options);
    } catch (err) {
      if (isNoAnswerError(err)) console.warn(`[auth] 连不上服务器 (${path}):`, errorMessage(err));
      throw toAuthError(err);
    }
  }

  async sendSms(phone: string): Promise<void> {
    await this.#call("/api/auth/send-sms", { ...INTERACTIVE, method: "POST", body: { phone } });
  }

  async verify({ phone, code, deviceId }: { phone: string; code: string; deviceId: string }): Promise<SignInResult> {
    const data = await this.#call<unknown>("/api/auth/verify", { ...INTERACTIVE, method: "POST", body: { phone, code, deviceId } });
    return readSignInResult(data);
  }

  async refresh(refreshToken: string): Promise<{ accessToken: string; refreshToken: string }> {
    const data = await this.#call<unknown>("/api/auth/refresh", { method: "POST", body: { refreshToken }, bare: true });
    const r = typeof data === "object" && data !== null ? (data as Record<string, unknown>) : {};
    if (typeof r.accessToken !== "string" || r.accessToken === "") {
      throw new AuthError(TEXT_REFRESH_MISSING_ACCESS, 0, "Protocol");
    }
    if (typeof r.refreshToken !== "string" || r.refreshToken === "") {
      throw new AuthError(TEXT_REFRESH_MISSING_REFRESH, 0, "Protocol");
    }
    return { accessToken: r.accessToken, refreshToken: r.refreshToken };
  }

  async logout(refreshToken: string): Promise<void> {
    try {
      await this.api.request("/api/auth/logout", { method: "POST", body: { refreshToken } });
    } catch {
      // Sign-out goes on regardless.
    }
  }

  /** `once`: one attempt with the interactive limit (the start-up check repeats by itself). */
  async getMe({ once = false }: { once?: boolean } = {}): Promise<AuthUser> {
    return readAuthUser(await this.#call<unknown>("/api/me", { ...(once ? INTERACTIVE : {}), method: "GET" }));
  }
}
