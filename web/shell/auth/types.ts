import { ApiResponseError } from "../api/errors";

export interface AuthUser {
  id: string;
  phone: string;
  nickname: string | null;
  organizationId: string | null;
  createdAt: string;
  lastLoginAt: string | null;
}

export interface SignInResult {
  accessToken: string;
  refreshToken: string;
  user: AuthUser;
}

export type AuthState =
  | { kind: "unknown" }
  | { kind: "authenticated"; user: AuthUser }
  | { kind: "unauthenticated"; reason?: string };

function asRecord(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const textOrNull = (v: unknown): string | null => (typeof v === "string" ? v : null);

export function readAuthUser(value: unknown): AuthUser {
  const r = asRecord(value);
  return {
    id: text(r.id),
    phone: text(r.phone),
    nickname: textOrNull(r.nickname),
    organizationId: textOrNull(r.organizationId),
    createdAt: text(r.createdAt),
    lastLoginAt: textOrNull(r.lastLoginAt),
  };
}

export function readSignInResult(value: unknown): SignInResult {
  const r = asRecord(value);
  return { accessToken: text(r.accessToken), refreshToken: text(r.refreshToken), user: readAuthUser(r.user) };
}

export class AuthError extends Error {
  override readonly name = "AuthError";
  readonly statusCode: number;
  readonly errorCode: string | null;
  readonly retryAfterSeconds: number | null;

  constructor(message: string, statusCode = 0, errorCode: string | null = null, retryAfterSeconds: number | null = null) {
    super(message);
    this.statusCode = statusCode;
    this.errorCode = errorCode;
    this.retryAfterSeconds = retryAfterSeconds;
  }
}

export function toAuthError(err: unknown): AuthError {
  if (err instanceof AuthError) return err;
  if (err instanceof ApiResponseError) return new AuthError(err.message, err.statusCode, err.errorCode, err.retryAfterSeconds);
  const message = err instanceof Error ? err.message : String(err);
  return new AuthError(message, 0, "Network", null);
}

/** 11-character numbers as "138****5678"; any other length unchanged. */
export function maskPhone(user: Pick<AuthUser, "phone">): string {
  const phone = user.phone;
  if (phone.length !== 11) return phone;
  return phone.slice(0, 3) + "****" + phone.slice(-4);
}
