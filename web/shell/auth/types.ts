import { ApiResponseError, isNoAnswerError, TEXT_NO_CONNECTION } from "../api/errors";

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
  /** `retryNotice`: the start-up check got no verdict and waits to ask again. */
  | { kind: "unknown"; retryNotice?: string }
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

  constructor(
    message: string,
    statusCode = 0,
    errorCode: string | null = null,
    retryAfterSeconds: number | null = null,
    options?: { cause?: unknown },
  ) {
    super(message, options);
    this.statusCode = statusCode;
    this.errorCode = errorCode;
    this.retryAfterSeconds = retryAfterSeconds;
  }
}

/**
 * Every failure of a sign-in call as an `AuthError`. A failure without an HTTP
 * answer reads as the Chinese no-connection text; the transport's own (English)
 * text stays in `cause` for the log.
 */
export function toAuthError(err: unknown): AuthError {
  if (err instanceof AuthError) return err;
  if (err instanceof ApiResponseError) return new AuthError(err.message, err.statusCode, err.errorCode, err.retryAfterSeconds);
  if (isNoAnswerError(err)) return new AuthError(TEXT_NO_CONNECTION, 0, "Network", null, { cause: err });
  const message = err instanceof Error ? err.message : String(err);
  return new AuthError(message, 0, "Network", null, { cause: err });
}

/** Whether the backend was never reached (no HTTP answer). */
export function isNoAnswer(err: AuthError): boolean {
  return err.statusCode === 0 && err.errorCode === "Network";
}

/** 11-character numbers as "138****5678"; any other length unchanged. */
export function maskPhone(user: Pick<AuthUser, "phone">): string {
  const phone = user.phone;
  if (phone.length !== 11) return phone;
  return phone.slice(0, 3) + "****" + phone.slice(-4);
}
