// The unit tests run side by side with the rest of the suite, often on a machine busy with
// builds and browsers: waits for what a test expects to happen get generous limits, so a
// slow moment never fails a test that would pass. A wait that never succeeds still fails.
import { vi } from "vitest";

export const UNIT_WAIT_MS = 20_000;

// Testing Library (and the React DOM it loads) only where there is a document to query.
if (typeof document !== "undefined") {
  const { configure } = await import("@testing-library/react");
  configure({ asyncUtilTimeout: UNIT_WAIT_MS });
}

// The webview has the Web Crypto API; a jsdom window in a context of its own has none.
if (globalThis.crypto?.subtle === undefined) {
  const { webcrypto } = await import("node:crypto");
  Object.defineProperty(globalThis, "crypto", { value: webcrypto, configurable: true });
}

const waitFor = vi.waitFor.bind(vi);
vi.waitFor = ((callback: Parameters<typeof vi.waitFor>[0], options?: Parameters<typeof vi.waitFor>[1]) =>
  waitFor(callback, typeof options === "number" ? options : { timeout: UNIT_WAIT_MS, ...options })) as typeof vi.waitFor;
