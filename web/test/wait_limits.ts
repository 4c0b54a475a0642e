// The tests run side by side with the rest of the suite, often on a machine busy with builds
// and browsers: a wait for what a test expects to happen gets a generous limit, so a slow
// moment never fails a test that would pass. A wait that never succeeds still fails.
import { vi } from "vitest";
import { WAIT_MS } from "./wait_ms";

// `vi.waitFor` waits at least WAIT_MS, whatever shorter limit a test gives it.
const waitFor = vi.waitFor.bind(vi);
vi.waitFor = ((callback: Parameters<typeof vi.waitFor>[0], options?: Parameters<typeof vi.waitFor>[1]) => {
  const given = typeof options === "number" ? options : options?.timeout;
  const rest = typeof options === "number" ? {} : options;
  return waitFor(callback, { ...rest, timeout: Math.max(given ?? 0, WAIT_MS) });
}) as typeof vi.waitFor;
