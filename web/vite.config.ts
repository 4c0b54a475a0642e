import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { configDefaults } from "vitest/config";
import { appVersionDefine } from "./app_version.mjs";

export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  define: appVersionDefine,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // Every file keeps its own content-hashed name under /assets/ (no data: URLs),
    // so the page icon is a file of its own.
    assetsInlineLimit: 0,
    target: "es2022",
    // dist/.vite/manifest.json names every chunk and asset, for the embedded-assets test.
    manifest: true,
  },
  server: {
    port: 1420,
    strictPort: true,
  },
  test: {
    environment: "jsdom",
    restoreMocks: true,
    // e2e/ holds the browser tests, run by Playwright Test.
    exclude: [...configDefaults.exclude, "e2e/**"],
  },
});
