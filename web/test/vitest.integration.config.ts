// Integration tests (*.itest.ts): Node, against the real kelvro-headless host and
// the real kelvro-backend stand-in, started by the global setup: one backend on port 5212
// for the run, one host per worker. Files run several at a time, one per worker; those
// that use the backend's run-wide state (scripts, request log, switches) take turns
// through the lock in test/backend_lock.ts.
import { availableParallelism } from "node:os";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import { appVersionDefine } from "../app_version.mjs";

export default defineConfig({
  define: appVersionDefine,
  root: fileURLToPath(new URL("..", import.meta.url)),
  test: {
    name: "integration",
    include: ["**/*.itest.{ts,tsx}"],
    exclude: ["**/node_modules/**", "**/dist/**"],
    environment: "node",
    globalSetup: ["./test/global_setup.ts"],
    setupFiles: ["./test/connect_host.ts"],
    // Much of a file's time is waiting on hosts, servers and child processes, so even two
    // cores keep two files busy. The cores this process may use (taskset counts).
    maxWorkers: Math.max(2, availableParallelism()),
    restoreMocks: true,
    // A start of the hosts or a full run of retries takes seconds, not minutes.
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
