import { useSyncExternalStore } from "react";
import { initApiClient } from "../api/client";
import { resetAdminStatus } from "./admin_status";
import { AuthService, type AuthApi } from "./auth_service";
import { TokenStore } from "./token_store";
import { AuthError, isNoAnswer, toAuthError, type AuthState, type AuthUser } from "./types";
import { createListeners } from "../listeners";

let state: AuthState = { kind: "unknown" };
const listeners = createListeners();
let service: AuthService | null = null;

export function getAuthState(): AuthState {
  return state;
}

export function setAuthState(next: AuthState): void {
  state = next;
  listeners.notify();
}

export const subscribeAuthState = listeners.subscribe;

export function useAuthState(): AuthState {
  return useSyncExternalStore(subscribeAuthState, getAuthState);
}

export function getCurrentUser(): AuthUser | undefined {
  return state.kind === "authenticated" ? state.user : undefined;
}

/** The client's forced sign-out: tokens gone, the login page with the reason. */
export function forceLogout(reason: string): void {
  TokenStore.clear();
  setAuthState({ kind: "unauthenticated", reason });
}

/**
 * Sets up the single backend client over the token store, with `forceLogout` as
 * its sign-out hook, and the one `AuthService` over it. `api` replaces the client
 * (tests).
 */
export function initAuth(api?: AuthApi): AuthService {
  service = new AuthService(api ?? initApiClient({ storage: TokenStore, onForceLogout: forceLogout }));
  return service;
}

export function getAuthService(): AuthService {
  return service ?? initAuth();
}

export const TEXT_BOOT_OFFLINE = "无法连接服务器，正在重试…";
/** Waits between start-up checks that got no verdict: 5 s, 10 s, then every 30 s. */
export const BOOT_RETRY_DELAYS_MS = [5_000, 10_000, 30_000] as const;

/** Only the backend's refusal ends a sign-in at start; anything else is tried again. */
function isRefusal(err: AuthError): boolean {
  return err.statusCode === 401 || err.statusCode === 403 || err.errorCode === "Protocol";
}

/** The line shown while the start-up check waits to try again. */
function retryNotice(err: AuthError): string {
  return isNoAnswer(err) ? TEXT_BOOT_OFFLINE : `${err.message}，正在重试…`;
}

type BootVerdict = { kind: "done" } | { kind: "again"; error: AuthError };

/** One pass of the start-up check; only a verdict of the backend changes the tokens. */
async function bootPass(): Promise<BootVerdict> {
  const access = TokenStore.getAccessToken();
  if (!access) {
    setAuthState({ kind: "unauthenticated" });
    return { kind: "done" };
  }
  const refreshToken = TokenStore.getRefreshToken();
  const auth = getAuthService();
  let firstError: AuthError;
  try {
    const user = await auth.getMe({ once: true });
    setAuthState({ kind: "authenticated", user });
    return { kind: "done" };
  } catch (err) {
    firstError = toAuthError(err);
  }
  if (!isRefusal(firstError)) return { kind: "again", error: firstError };
  if (firstError.statusCode === 401 && refreshToken) {
    try {
      const tokens = await auth.refresh(refreshToken);
      TokenStore.setAccessToken(tokens.accessToken);
      TokenStore.setRefreshToken(tokens.refreshToken);
      const user = await auth.getMe({ once: true });
      setAuthState({ kind: "authenticated", user });
      return { kind: "done" };
    } catch (err) {
      const renewalError = toAuthError(err);
      if (!isRefusal(renewalError)) return { kind: "again", error: renewalError };
      // Refused: the sign-out below, with the first error as reason.
    }
  }
  TokenStore.clear();
  setAuthState({ kind: "unauthenticated", reason: firstError.message });
  return { kind: "done" };
}

let bootRun: Promise<void> | null = null;
let bootTimer: ReturnType<typeof setTimeout> | null = null;
let bootFailures = 0;

function cancelBootTimer(): void {
  if (bootTimer !== null) clearTimeout(bootTimer);
  bootTimer = null;
}

function runBootCheck(): Promise<void> {
  if (bootRun) return bootRun;
  cancelBootTimer();
  const run = (async () => {
    const verdict = await bootPass();
    // Someone else decided meanwhile (a forced sign-out, a sign-in): nothing to repeat.
    if (verdict.kind === "done" || getAuthState().kind !== "unknown") {
      bootFailures = 0;
      return;
    }
    setAuthState({ kind: "unknown", retryNotice: retryNotice(verdict.error) });
    const delay = BOOT_RETRY_DELAYS_MS[Math.min(bootFailures, BOOT_RETRY_DELAYS_MS.length - 1)]!;
    bootFailures += 1;
    bootTimer = setTimeout(() => {
      bootTimer = null;
      runBootCheck().catch((err: unknown) => console.error("[auth] 启动时检查登录失败:", err));
    }, delay);
  })().finally(() => {
    bootRun = null;
  });
  bootRun = run;
  return run;
}

/**
 * The start-up check. A backend that refuses the sign-in (401 after a failed
 * renewal, 403) signs out with its reason; one that cannot be reached, or fails
 * otherwise, keeps the tokens, shows the retry notice and is asked again by itself
 * (5 s, 10 s, then every 30 s) until it answers.
 */
export function checkAuthOnBoot(): Promise<void> {
  bootFailures = 0;
  return runBootCheck();
}

/** The retry button of the start-up check: asks at once (joins a pass in flight). */
export function retryAuthCheckNow(): Promise<void> {
  return runBootCheck();
}

export function sendSmsCode(phone: string): Promise<void> {
  return getAuthService().sendSms(phone);
}

export async function signIn({ phone, code }: { phone: string; code: string }): Promise<AuthUser> {
  const deviceId = TokenStore.getOrCreateDeviceId();
  const result = await getAuthService().verify({ phone, code, deviceId });
  TokenStore.setTokens({ accessToken: result.accessToken, refreshToken: result.refreshToken, userId: result.user.id });
  setAuthState({ kind: "authenticated", user: result.user });
  return result.user;
}

export async function signOut(): Promise<void> {
  const refreshToken = TokenStore.getRefreshToken();
  if (refreshToken) await getAuthService().logout(refreshToken);
  TokenStore.clear();
  try {
    resetAdminStatus();
  } catch {
    // Ignored: sign-out goes on.
  }
  setAuthState({ kind: "unauthenticated" });
}
