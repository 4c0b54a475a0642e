import { useSyncExternalStore } from "react";
import { initApiClient } from "../api/client";
import { resetAdminStatus } from "./admin_status";
import { AuthService, type AuthApi } from "./auth_service";
import { TokenStore } from "./token_store";
import { AuthError, toAuthError, type AuthState, type AuthUser } from "./types";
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

export async function checkAuthOnBoot(): Promise<void> {
  const access = TokenStore.getAccessToken();
  if (!access) {
    setAuthState({ kind: "unauthenticated" });
    return;
  }
  const refreshToken = TokenStore.getRefreshToken();
  const auth = getAuthService();
  let firstError: AuthError;
  try {
    const user = await auth.getMe();
    setAuthState({ kind: "authenticated", user });
    return;
  } catch (err) {
    firstError = toAuthError(err);
  }
  if (firstError.statusCode === 401 && refreshToken) {
    try {
      const tokens = await auth.refresh(refreshToken);
      TokenStore.setAccessToken(tokens.accessToken);
      TokenStore.setRefreshToken(tokens.refreshToken);
      const user = await auth.getMe();
      setAuthState({ kind: "authenticated", user });
      return;
    } catch {
      // Falls through to the sign-out below, with the first error as reason.
    }
  }
  TokenStore.clear();
  setAuthState({ kind: "unauthenticated", reason: firstError.message });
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
