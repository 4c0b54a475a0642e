// The lsp tool with a real language server: Debian's clangd, declared by a trusted plugin of
// the plugins folder, on a small C file.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { toolContext } from "../../engine/tests/helpers";
import type { ToolEvent } from "../../engine/tool";
import type { WorkdirLocator } from "../../engine/workdir";
import { workdirFiles } from "../../engine/workdir_files";
import { getPluginRegistry } from "../../provision/plugins";
import { TRUSTED_PLUGINS_KEY } from "../../provision/plugins/name_lists";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { createLspTool } from "./lsp_tool";
import { LspManager } from "./manager";
import { LSP_OVERRIDES_KEY, testLspServer } from "./overrides";
import { installMemoryStorage, type MemoryStorage } from "./testdata/memory_storage";
import { clangdInstalled } from "./testdata/clangd";

const hosts = integrationHosts();
const clangd = clangdInstalled;

const SOURCE = ["int add(int a, int b) { return a + b; }", "int main(void) {", "  int total = add(1, 2);", "  return total + missing;", "}", ""].join("\n");

describe.skipIf(!hosts || !clangd)(`the lsp tool with clangd${skipReason()}`, () => {
  let storage: MemoryStorage;
  let root = "";
  let pluginDir = "";
  const manager = new LspManager();
  const locator = { ensureWorkdir: () => Promise.resolve(root) } as unknown as WorkdirLocator;
  const tool = createLspTool(locator, { manager: () => manager });
  const run = async (input: Record<string, unknown>) => {
    const events: ToolEvent[] = [];
    for await (const e of tool.call(input, toolContext({ files: workdirFiles(locator, "conv_1") }))) events.push(e);
    const { content, isError } = events[0] as Extract<ToolEvent, { type: "final" }>;
    return { content, isError };
  };

  beforeAll(async () => {
    const { home } = requireHosts();
    storage = installMemoryStorage();
    pluginDir = join(home, "Documents", "kelvro", "plugins", "c-tools");
    mkdirSync(pluginDir, { recursive: true });
    writeFileSync(
      join(pluginDir, "manifest.json"),
      JSON.stringify({ name: "c-tools", version: "1.0.0", lspServers: { clangd: { command: "clangd", extensionToLanguage: { ".c": "c" }, displayName: "clangd" } } }),
    );
    storage.setItem(TRUSTED_PLUGINS_KEY, JSON.stringify(["c-tools"]));
    await getPluginRegistry().reloadUserPlugins();
    root = join(home, "Documents", "kelvro", "lsp-clangd-it", uniqueId("ws"));
    mkdirSync(root, { recursive: true });
    writeFileSync(join(root, "calc.c"), SOURCE);
  });
  afterAll(async () => {
    await manager.dispose();
    rmSync(pluginDir, { recursive: true, force: true });
    await getPluginRegistry().reloadUserPlugins();
  });

  it(
    "answers hover, definition, references, symbols and diagnostics",
    async () => {
      const file = join(root, "calc.c");
      expect(manager.resolveServerForPath(file)?.scopedName).toBe("c-tools:clangd");
      const hover = await run({ action: "hover", path: "calc.c", line: 1, character: 5 });
      expect(hover.isError).toBe(false);
      expect(hover.content).toContain("add");
      expect(hover.content).toContain("int");

      expect(await run({ action: "definition", path: "calc.c", line: 3, character: 15 })).toEqual({
        content: `# 1 个 definition 结果\n- ${file}:1:5-1:8`,
        isError: false,
      });
      const refs = await run({ action: "references", path: "calc.c", line: 1, character: 5 });
      expect(refs.content.split("\n")).toEqual(["# 2 个 references 结果", `- ${file}:1:5-1:8`, `- ${file}:3:15-3:18`]);

      const symbols = await run({ action: "documentSymbol", path: "calc.c" });
      // Flat symbol information, each at the start of its declaration.
      expect(symbols.content.split("\n")).toEqual([`# ${file}`, "", "- function add @ 1:1", "- function main @ 2:1"]);

      // clangd publishes once it has parsed the file; the first call waits for that.
      writeFileSync(join(root, "fresh.c"), "int f(void) { return undeclared_name; }\n");
      const fresh = (await run({ action: "diagnostics", path: "fresh.c" })).content;
      expect(fresh).toContain(`# ${join(root, "fresh.c")} · 1 个 diagnostic`);
      expect(fresh).toMatch(/- 1:22 error \[clang\] Use of undeclared identifier 'undeclared_name'/);
      const diagnostics = (await run({ action: "diagnostics", path: "calc.c" })).content;
      expect(diagnostics).toContain(`# ${file} · 1 个 diagnostic`);
      expect(diagnostics).toMatch(/- 4:18 error \[clang\] Use of undeclared identifier 'missing'/);
    },
    120_000,
  );

  it(
    "renames a function at every use and formats a file",
    async () => {
      const renamed = await run({ action: "rename", path: "calc.c", line: 1, character: 5, new_name: "sum" });
      expect(renamed).toEqual({
        content: ['rename → "sum" 完成', "应用 2 个 edit，影响 1 个文件：", `- ${join(root, "calc.c")}`].join("\n"),
        isError: false,
      });
      expect(readFileSync(join(root, "calc.c"), "utf8")).toBe(SOURCE.replace("add(int", "sum(int").replace("add(1", "sum(1"));

      writeFileSync(join(root, "ugly.c"), "int   x=1;\nint y  =  2 ;\n");
      const formatted = await run({ action: "formatting", path: "ugly.c" });
      expect(formatted.isError).toBe(false);
      expect(formatted.content).toMatch(/应用 \d+ 个 TextEdit 完成格式化/);
      expect(readFileSync(join(root, "ugly.c"), "utf8")).toBe("int x = 1;\nint y = 2;\n");
    },
    120_000,
  );

  it(
    "the server test: clangd in the place of a server without arguments answers; with --stdio it exits",
    async () => {
      storage.setItem(LSP_OVERRIDES_KEY, JSON.stringify({ rust: { program: "clangd" }, python: { program: "clangd" } }));
      expect(await testLspServer("rust")).toEqual({ ok: true });
      const python = await testLspServer("python");
      expect(python.ok).toBe(false);
      expect(python).toMatchObject({ error: expect.stringMatching(/^initialize 失败：(LSP server 退出（code 1）|写 .*)/) as unknown });
      storage.setItem(LSP_OVERRIDES_KEY, JSON.stringify({ go: { program: "kelvro-no-such-ls" } }));
      expect(await testLspServer("go")).toMatchObject({ ok: false, error: expect.stringMatching(/^server 启动失败：LSP server spawn 失败\(kelvro-no-such-ls\): /) as unknown });
    },
    120_000,
  );

  it(
    "a server that stays silent fails the test with the time-out text",
    async () => {
      storage.setItem(LSP_OVERRIDES_KEY, JSON.stringify({ rust: { program: "cat" } }));
      expect(await testLspServer("rust", 3000)).toEqual({ ok: false, error: "initialize 失败：LSP request initialize 超时（3000ms）" });
    },
    60_000,
  );
});
