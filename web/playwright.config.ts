// Browser tests (web/e2e/*.spec.ts) in Debian's Chromium against the real kelvro-headless
// and the stand-in backend:
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless KELVRO_BACKEND_BIN=…/kelvro-backend npx playwright test
//
// Without the variables the programs of ../build are used. The browser is never downloaded:
// KELVRO_CHROMIUM names it (default /usr/bin/chromium).
import { availableParallelism } from "node:os";
import { defineConfig } from "@playwright/test";
import { CHROMIUM_ARGS, CHROMIUM_PATH } from "./test/chromium";

// Each worker runs a host and a browser of its own: half the cores this process may use
// (taskset counts), at least two so that every run shares the one backend between workers.
const workers = Number(process.env.KELVRO_E2E_WORKERS) || Math.max(2, Math.min(4, Math.floor(availableParallelism() / 2)));

export default defineConfig({
  testDir: "e2e",
  testMatch: "**/*.spec.ts",
  outputDir: "e2e/artifacts/results",
  globalSetup: "./e2e/global_setup.ts",
  workers,
  fullyParallel: true,
  // A flaky test is a fault to fix, not to retry.
  retries: 0,
  forbidOnly: !!process.env.CI,
  // Limits guard against a hung page or host; they are no measurement. A test of several turns
  // took over two minutes on a machine running two test suites on every core.
  timeout: 300_000,
  expect: { timeout: 15_000 },
  // On CI the run's log is read from its end: dots keep the failures' details there.
  reporter: process.env.CI ? [["dot"]] : [["list"]],
  use: {
    browserName: "chromium",
    headless: true,
    viewport: { width: 1280, height: 800 },
    actionTimeout: 15_000,
    navigationTimeout: 30_000,
    screenshot: "only-on-failure",
    // A failing test keeps its trace with the page's DOM at every step. Without the film strip:
    // its screencast makes the browser encode a frame for every change of the page, in every
    // test, and took about a third of the browser suite's processor time on two cores. On CI,
    // whose traces nobody opens, without the DOM either (about a tenth of the suite's processor
    // time): a failure there is read from the log, with the page's state at the failure.
    trace: { mode: "retain-on-failure", screenshots: false, snapshots: !process.env.CI, sources: true },
    launchOptions: {
      executablePath: CHROMIUM_PATH,
      args: CHROMIUM_ARGS,
    },
  },
});
