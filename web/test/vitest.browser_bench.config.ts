// Browser benchmarks (*.bbench.tsx) in the same Chromium set-up as the browser
// tests; not part of `npm test`: `npm run bench:browser`.
import { defineConfig } from "vitest/config";
import browser from "./vitest.browser.config";

export default defineConfig({
  ...browser,
  test: { ...browser.test, name: "browser-bench", include: ["**/*.bbench.{ts,tsx}"], testTimeout: 600_000 },
});
