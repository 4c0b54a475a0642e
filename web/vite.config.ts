import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { gzipSync } from "node:zlib";
import { defineConfig, type Plugin } from "vite";
import { configDefaults } from "vitest/config";
import { appVersionDefine } from "./app_version.mjs";
import { DRAWING_FRAME_URL } from "./chat/markdown/mermaid/drawing_frame";
import { WAIT_MS } from "./test/wait_ms";

// What the first frame loads before it can draw: the entry script and every script it
// imports statically (not those behind `import()`), compressed as gzip does. The build prints
// it against its budget; views and heavy libraries belong behind `import()`.
const FIRST_FRAME_BUDGET_KB = 100;

// Unit files that run in a worker process of their own rather than in a context of a
// long-lived worker (see the projects below).
const NODE_REALM_FILES = [
  "eslint_layers.test.ts",
  "office/office_package.test.ts",
  "office/workbook_package.test.ts",
  "tools/office/excel_structure_workbook.test.ts",
  "provision/marketplace/marketplace.test.ts",
];

function firstFrameBudget(): Plugin {
  return {
    name: "kelvro-first-frame-budget",
    apply: "build",
    generateBundle(_options, bundle) {
      const seen = new Set<string>();
      const visit = (name: string) => {
        const chunk = bundle[name];
        if (seen.has(name) || chunk?.type !== "chunk") return;
        seen.add(name);
        chunk.imports.forEach(visit);
      };
      // The page's own entry; the diagram renderer's document is a page of its own, opened later.
      for (const [name, chunk] of Object.entries(bundle))
        if (chunk.type === "chunk" && chunk.isEntry && chunk.facadeModuleId?.endsWith("/index.html")) visit(name);
      let bytes = 0;
      for (const name of seen) {
        const chunk = bundle[name];
        if (chunk?.type === "chunk") bytes += gzipSync(chunk.code, { level: 9 }).length;
      }
      const kb = bytes / 1000;
      const line = `first-frame script: ${kb.toFixed(1)} kB compressed (gzip) in ${seen.size} file(s), budget ${FIRST_FRAME_BUDGET_KB} kB`;
      if (kb > FIRST_FRAME_BUDGET_KB) this.warn(`${line}: OVER BUDGET, load views and heavy libraries with import()`);
      else console.log(line);
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), firstFrameBudget()],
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
    rollupOptions: {
      // The page, and the diagram renderer's own document.
      input: {
        index: "index.html",
        drawing_frame: DRAWING_FRAME_URL.slice(1),
      },
    },
  },
  server: {
    port: 1420,
    strictPort: true,
  },
  test: {
    restoreMocks: true,
    setupFiles: ["./test/unit_setup.ts"],
    testTimeout: 180_000,
    hookTimeout: 180_000,
    expect: { poll: { timeout: WAIT_MS } },
    // One worker per core the run may use. Vitest's default leaves one core out, which on a
    // two-core machine runs every file one after another while the second core idles; the
    // files' own work is mostly setting up their environment and importing, which parallelises.
    maxWorkers: "100%",
    // e2e/ holds the browser tests, run by Playwright Test.
    exclude: [...configDefaults.exclude, "e2e/**"],
    // Components (*.test.tsx) render into a jsdom document; everything else runs in plain
    // Node, which starts in a fraction of the time. A *.test.ts file that needs a document
    // says so in its first lines: `// @vitest-environment jsdom`. The component files run in
    // contexts of workers that live on (vmForks): each file still gets a document and modules
    // of its own, but jsdom is loaded once per worker instead of once per file, which was most
    // of what these files cost.
    // The Node files run in such contexts too (half the processor time of a worker process per
    // file), but for those that need Node's own globals and module loader: ESLint's and
    // ExcelJS's modules load only through Node's loader, and the web streams of Node's fetch
    // are no globals of a context.
    projects: [
      { extends: true, test: { name: "dom", include: ["**/*.test.tsx"], environment: "jsdom", pool: "vmForks" } },
      { extends: true, test: { name: "node", include: ["**/*.test.ts"], exclude: [...configDefaults.exclude, "e2e/**", ...NODE_REALM_FILES], environment: "node", pool: "vmForks" } },
      { extends: true, test: { name: "node-realm", include: NODE_REALM_FILES, environment: "node" } },
    ],
  },
});
