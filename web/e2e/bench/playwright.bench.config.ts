// The chat page's browser benchmarks: the browser-test set-up, one worker, bench files only.
import { defineConfig } from "@playwright/test";
import base from "../../playwright.config";

export default defineConfig({
  ...base,
  testDir: ".",
  testMatch: "**/*.bench.ts",
  outputDir: "../artifacts/results",
  globalSetup: "../global_setup.ts",
  workers: 1,
  fullyParallel: false,
  // No Playwright trace: its snapshot of the page at every action would be measured as the
  // page's own work.
  use: { ...base.use, trace: "off" },
});
