// The layer rules of `npm run lint` over a small tree laid out like the front end.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { ESLint } from "eslint";
import tseslint from "typescript-eslint";
import { afterAll, beforeAll, expect, it } from "vitest";
import { layerRules } from "./eslint_layers.mjs";

let root = "";

/** Lints the files (path → text) of a fresh tree; answers "path:line rule" per problem. */
async function lint(files: Record<string, string>): Promise<string[]> {
  const dir = mkdtempSync(join(root, "tree-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, path)), { recursive: true });
    writeFileSync(join(dir, path), text);
  }
  const eslint = new ESLint({
    cwd: dir,
    overrideConfigFile: true,
    overrideConfig: [{ files: ["**/*.ts"], languageOptions: { parser: tseslint.parser } }, layerRules(dir)],
  });
  const results = await eslint.lintFiles(["**/*.ts"]);
  return results
    .flatMap((r) => r.messages.map((m) => `${relative(dir, r.filePath)}:${m.line} ${m.ruleId ?? m.message}`))
    .sort();
}

// One module in each layer, importing nothing.
const layers = {
  "platform/host.ts": "export const host = 1;\n",
  "shell/ui.ts": "export const ui = 1;\n",
  "engine/tool.ts": "export const tool = 1;\n",
  "office/zip.ts": "export const zip = 1;\n",
  "chat/page.ts": "export const page = 1;\n",
  "test/deferred.ts": "export const deferred = 1;\n",
};

beforeAll(() => {
  root = mkdtempSync(join(tmpdir(), "kelvro-layers-"));
});
afterAll(() => rmSync(root, { recursive: true, force: true }));

it("allows imports down the layers, and tests their helpers and any layer", async () => {
  expect(
    await lint({
      ...layers,
      "shell/ui.ts": 'import { host } from "../platform/host";\nexport const ui = host;\n',
      "engine/tool.ts": 'export { ui } from "../shell/ui";\nexport const later = () => import("../shell/ui");\n',
      "office/zip.ts": 'import "../shell/ui";\nimport "../platform/host";\n',
      "tools/files/write.ts": 'import "../../engine/tool";\nimport "../../office/zip";\nimport "../skills/limits";\n',
      "tools/skills/limits.ts": "export const limit = 1;\n",
      "chat/page.ts": 'import "../tools/files/write";\nimport "../engine/tool";\n',
      "shell/ui.test.ts": 'import "../chat/page";\nimport "../test/deferred";\n',
      "main.ts": 'import "./chat/page";\nimport "./version";\n',
      "version.ts": "export const version = 1;\n",
    }),
  ).toEqual([]);
});

it("reports a static import or re-export up the layers or into a test helper", async () => {
  expect(
    await lint({
      ...layers,
      "platform/host.ts": 'import "../shell/ui";\n',
      "shell/ui.ts": 'export { page } from "../chat/page";\n',
      "engine/tool.ts": 'import type { zip } from "../office/zip";\nexport type Zip = typeof zip;\n',
      "office/zip.ts": 'import "../engine/tool";\n',
      "tools/files/write.ts": 'import "../../chat/page";\n',
      "chat/page.ts": 'import "../test/deferred";\n',
    }),
  ).toEqual([
    "chat/page.ts:1 boundaries/dependencies",
    "engine/tool.ts:1 boundaries/dependencies",
    "office/zip.ts:1 boundaries/dependencies",
    "platform/host.ts:1 boundaries/dependencies",
    "shell/ui.ts:1 boundaries/dependencies",
    "tools/files/write.ts:1 boundaries/dependencies",
  ]);
});

it("reports an import() or an import type up the layers or into a later feature folder, but not from the top or a test", async () => {
  expect(
    await lint({
      ...layers,
      "shell/ui.ts": 'export const later = () => import("../chat/page");\n',
      "engine/tool.ts": 'export type Page = typeof import("../chat/page");\n',
      "office/zip.ts": "export const later = () => import(`../tools/files/write`);\n",
      "tools/skills/limits.ts": 'export const later = () => import("../files/write");\n',
      "tools/files/write.ts": 'export const later = () => import("../skills/limits");\n',
      "chat/page.ts": 'export const later = () => import("../engine/tool");\n',
      "shell/ui.test.ts": 'export const later = () => import("../chat/page");\n',
      "main.ts": 'export const later = () => import("./chat/page");\n',
    }),
  ).toEqual([
    "engine/tool.ts:1 boundaries/dependencies",
    "office/zip.ts:1 boundaries/dependencies",
    "shell/ui.ts:1 boundaries/dependencies",
    "tools/skills/limits.ts:1 boundaries/dependencies",
  ]);
});

it("reports a circle between feature folders, and a folder that belongs to no layer", async () => {
  expect(
    await lint({
      ...layers,
      "file_history/index.ts": 'import { hook } from "../tools/files/hook";\nexport const on = hook;\n',
      "file_history/diff.ts": "export const diff = 1;\n",
      "tools/files/hook.ts": 'import { diff } from "../../file_history/diff";\nexport const hook = diff;\n',
      "gadgets/thing.ts": 'import "../shell/ui";\n',
    }),
  ).toEqual(["gadgets/thing.ts:1 boundaries/no-unknown-files", "tools/files/hook.ts:1 boundaries/dependencies"]);
});
