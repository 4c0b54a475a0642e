// Set-up of every unit file: the waits' limits (see wait_limits.ts), Testing Library's among
// them, and what jsdom lacks.
import "./wait_limits";
import { WAIT_MS } from "./wait_ms";

// Testing Library (and the React DOM it loads) only where there is a document to query.
if (typeof document !== "undefined") {
  const { configure } = await import("@testing-library/react");
  configure({ asyncUtilTimeout: WAIT_MS });
}

// The webview has the Web Crypto API; a jsdom window in a context of its own has none.
if (globalThis.crypto?.subtle === undefined) {
  const { webcrypto } = await import("node:crypto");
  Object.defineProperty(globalThis, "crypto", { value: webcrypto, configurable: true });
}
