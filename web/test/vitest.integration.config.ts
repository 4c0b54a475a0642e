// Integration tests (*.itest.ts): Node, against the real kelvro-headless host and
// the real kelvro-backend stand-in, both started once by the global setup. All
// files share the one backend on port 5212, so they run one after another.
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
    fileParallelism: false,
    restoreMocks: true,
    // A start of the hosts or a full run of retries takes seconds, not minutes.
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
