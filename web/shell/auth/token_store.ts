import type { TokenStorage } from "../api/client";

export const ACCESS_TOKEN_KEY = "yq.auth.access_token";
export const REFRESH_TOKEN_KEY = "yq.auth.refresh_token";
export const USER_ID_KEY = "yq.auth.user_id";
export const DEVICE_ID_KEY = "yq.device.id";

function storage(): Storage {
  return window.localStorage;
}

/** A random version-4 UUID, lower-case 8-4-4-4-12. */
export function makeDeviceId(random: { randomUUID?: () => string; getRandomValues: (b: Uint8Array) => Uint8Array } = crypto): string {
  if (typeof random.randomUUID === "function") return random.randomUUID().toLowerCase();
  const bytes = random.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  let out = "";
  bytes.forEach((b, i) => {
    out += b.toString(16).padStart(2, "0");
    if (i === 3 || i === 5 || i === 7 || i === 9) out += "-";
  });
  return out;
}

export const TokenStore = {
  getAccessToken(): string | null {
    return storage().getItem(ACCESS_TOKEN_KEY);
  },
  getRefreshToken(): string | null {
    return storage().getItem(REFRESH_TOKEN_KEY);
  },
  setTokens({ accessToken, refreshToken, userId }: { accessToken: string; refreshToken: string; userId: string }): void {
    storage().setItem(ACCESS_TOKEN_KEY, accessToken);
    storage().setItem(REFRESH_TOKEN_KEY, refreshToken);
    storage().setItem(USER_ID_KEY, userId);
  },
  setAccessToken(token: string): void {
    storage().setItem(ACCESS_TOKEN_KEY, token);
  },
  setRefreshToken(token: string): void {
    storage().setItem(REFRESH_TOKEN_KEY, token);
  },
  /** Removes the tokens and the user id; the device id stays. */
  clear(): void {
    storage().removeItem(ACCESS_TOKEN_KEY);
    storage().removeItem(REFRESH_TOKEN_KEY);
    storage().removeItem(USER_ID_KEY);
  },
  getOrCreateDeviceId(): string {
    const stored = storage().getItem(DEVICE_ID_KEY);
    if (stored) return stored;
    const id = makeDeviceId();
    storage().setItem(DEVICE_ID_KEY, id);
    return id;
  },
} satisfies TokenStorage & Record<string, unknown>;
