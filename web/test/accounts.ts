// Accounts and token stores for integration tests.
import type { TokenStorage } from "../shell/api/client";
import { signIn } from "./backend_control";
import { uniquePhone } from "./control_client";

export { uniquePhone } from "./control_client";

export interface MemoryTokens extends TokenStorage {
  access: string | null;
  refresh: string | null;
}

export function memoryTokens(access: string | null, refresh: string | null): MemoryTokens {
  const store: MemoryTokens = {
    access,
    refresh,
    getAccessToken: () => store.access,
    getRefreshToken: () => store.refresh,
    setAccessToken: (t) => {
      store.access = t;
    },
    setRefreshToken: (t) => {
      store.refresh = t;
    },
  };
  return store;
}

/** Signs a new account in at the backend and gives a token store holding its tokens. */
export async function signedInTokens(): Promise<MemoryTokens & { phone: string }> {
  const phone = uniquePhone();
  const { accessToken, refreshToken } = await signIn(phone);
  return Object.assign(memoryTokens(accessToken, refreshToken), { phone });
}
