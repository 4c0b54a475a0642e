// Component tests that need real layout (*.btest.tsx): Vitest's browser mode in
// Debian's Chromium, driven by Playwright. No browser is ever downloaded.
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { playwright } from "@vitest/browser-playwright";
import { fileURLToPath } from "node:url";
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { DRAWING_FRAME_URL } from "../chat/markdown/mermaid/drawing_frame";
import { CHROMIUM_ARGS, CHROMIUM_PATH } from "./chromium";

// The diagram renderer's own document, a second page of the build: Vitest's server serves no
// pages of the project's own, so this one is served as Vite's dev server serves it, with the
// test page's module runner lent to it (Vitest routes every dynamic import through it).
function drawingFrame(): Plugin {
  return {
    name: "kelvro-drawing-frame",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        if (req.url?.split("?")[0] !== DRAWING_FRAME_URL) return next();
        const file = fileURLToPath(new URL(`..${DRAWING_FRAME_URL}`, import.meta.url));
        server
          .transformIndexHtml(
            DRAWING_FRAME_URL,
            readFileSync(file, "utf8").replace(
              "<head>",
              "<head><script>window.__vitest_browser_runner__ = window.parent.__vitest_browser_runner__;</script>",
            ),
          )
          .then((html) => {
            res.setHeader("Content-Type", "text/html");
            res.end(html);
          })
          .catch(next);
      });
    },
  };
}

export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  plugins: [react(), tailwindcss(), drawingFrame()],
  // Bundled before the first test file loads: a dependency Vite finds only while the files run
  // (Testing Library's react-dom/client) makes it bundle anew and reload the page mid-run,
  // after which the reloaded files hold a second copy of React.
  optimizeDeps: {
    include: ["react", "react/jsx-dev-runtime", "react-dom", "react-dom/client", "@testing-library/react"],
  },
  test: {
    name: "browser",
    include: ["**/*.btest.{ts,tsx}"],
    exclude: ["**/node_modules/**", "**/dist/**"],
    restoreMocks: true,
    // A limit for a hung page, not a measure: the first test of a file waits for the modules
    // the dev server transforms on demand (the formula and diagram renderers), which took over
    // 30 s while every other suite ran beside this one on all the cores.
    testTimeout: 120_000,
    browser: {
      enabled: true,
      headless: true,
      // A limit for a browser that never comes up, not a measure: with every suite beside this
      // one on all the cores, Chromium's start and the dev server's first bundling of the
      // dependencies took over the default 60 s.
      connectTimeout: 600_000,
      provider: playwright({
        // `gc()` for the tests of what the page lets go (the body streams of the HTTP client).
        launchOptions: { executablePath: CHROMIUM_PATH, args: [...CHROMIUM_ARGS, "--js-flags=--expose-gc"] },
      }),
      instances: [{ browser: "chromium" }],
      viewport: { width: 1280, height: 800 },
      screenshotFailures: false,
    },
  },
});
