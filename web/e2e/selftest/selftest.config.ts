// Runs the deliberately failing test of this folder with the project's settings, so the
// harness can check what a failing test leaves behind (KELVRO_E2E_SELFTEST_OUT).
import { defineConfig } from "@playwright/test";
import base from "../../playwright.config";

export default defineConfig({
  ...base,
  testDir: ".",
  testMatch: "*.selftest.ts",
  outputDir: process.env.KELVRO_E2E_SELFTEST_OUT ?? "../artifacts/selftest",
  // No backend of its own: the outer run owns the port.
  globalSetup: undefined,
  workers: 1,
});
