// Integration tests (*.itest.ts): Node, against the real kelvro-headless host and
// the real kelvro-backend stand-in, started by the global setup: one backend on port 5212
// for the run, one host per worker. Files run several at a time, one per worker; those
// that use the backend's run-wide state (scripts, request log, switches) take turns
// through the lock in test/backend_lock.ts.
import { availableParallelism } from "node:os";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import { appVersionDefine } from "../app_version.mjs";
import { WAIT_MS } from "./wait_ms";

export default defineConfig({
  define: appVersionDefine,
  root: fileURLToPath(new URL("..", import.meta.url)),
  test: {
    name: "integration",
    include: ["**/*.itest.{ts,tsx}"],
    exclude: ["**/node_modules/**", "**/dist/**"],
    environment: "node",
    globalSetup: ["./test/global_setup.ts"],
    setupFiles: ["./test/wait_limits.ts", "./test/connect_host.ts"],
    // Much of a file's time is waiting on hosts, servers and child processes, so even two
    // cores keep two files busy. The cores this process may use (taskset counts).
    maxWorkers: Math.max(2, availableParallelism()),
    restoreMocks: true,
    // Limits for a hung test, not measures: a start of the hosts or a full run of retries takes
    // seconds on a quiet machine, and ten times that on one busy with builds and browsers.
    testTimeout: 120_000,
    hookTimeout: 180_000,
    expect: { poll: { timeout: WAIT_MS } },
  },
});
