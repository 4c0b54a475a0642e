// The lsp tool as the chat turns get it, with Debian's clangd over the real host: the files a
// rename or a formatting writes are backed up by the conversation's file history first, so
// a rewind to the message before brings them back, and CRLF files keep their line breaks.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { toolContext, toolTableDeps } from "../engine/tests/helpers";
import type { PermissionService } from "../engine/permission_types";
import { buildFixedTools } from "../engine/tool_table";
import type { ToolEvent } from "../engine/tool";
import type { WorkdirLocator } from "../engine/workdir";
import { workdirFiles } from "../engine/workdir_files";
import { getFileHistory } from "../file_history";
import { getLspManager } from "../processes/lsp";
import { installMemoryStorage } from "../processes/lsp/testdata/memory_storage";
import { getPluginRegistry } from "../provision/plugins";
import { TRUSTED_PLUGINS_KEY } from "../provision/plugins/name_lists";
import { DbHandle, openDatabase } from "../shell/db/handle";
import { conversations } from "../shell/db/schema";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { uniqueId } from "../test/unique_id";
import "./assembly/process_tools";
import { clangdInstalled } from "../processes/lsp/testdata/clangd";

const hosts = integrationHosts();
const clangd = clangdInstalled;

const CALC = "int add(int a, int b) { return a + b; }\r\nint main(void) {\r\n  return add(1, 2);\r\n}\r\n";
const USE = '#include "calc.h"\nint twice(void) { return add(2, 2) * 2; }\n';
const HEADER = "int add(int a, int b);\n";

describe.skipIf(!hosts || !clangd)(`lsp edits and file history${skipReason()}`, () => {
  let pluginDir = "";

  beforeAll(async () => {
    const { home } = requireHosts();
    await openDatabase();
    const storage = installMemoryStorage();
    pluginDir = join(home, "Documents", "kelvro", "plugins", "c-rewind");
    mkdirSync(pluginDir, { recursive: true });
    writeFileSync(
      join(pluginDir, "manifest.json"),
      JSON.stringify({ name: "c-rewind", version: "1.0.0", lspServers: { clangd: { command: "clangd", extensionToLanguage: { ".c": "c", ".h": "c" } } } }),
    );
    storage.setItem(TRUSTED_PLUGINS_KEY, JSON.stringify(["c-rewind"]));
    await getPluginRegistry().reloadUserPlugins();
  });
  afterAll(async () => {
    await getLspManager().dispose();
    rmSync(pluginDir, { recursive: true, force: true });
    await getPluginRegistry().reloadUserPlugins();
  });

  async function workspace() {
    const conv = uniqueId("conv");
    await DbHandle.insert(conversations).values({ id: conv, createdAt: 1, updatedAt: 1 });
    const root = join(requireHosts().home, "Documents", "kelvro", "lsp-rewind-it", conv);
    mkdirSync(root, { recursive: true });
    writeFileSync(join(root, "calc.c"), CALC);
    writeFileSync(join(root, "calc.h"), HEADER);
    writeFileSync(join(root, "use.c"), USE);
    writeFileSync(join(root, "compile_flags.txt"), "-xc\n");
    const locator = { ensureWorkdir: () => Promise.resolve(root) } as unknown as WorkdirLocator;
    const permissionService = { getMode: () => "default", request: () => Promise.resolve({ allowed: true }) } as PermissionService;
    const { tools } = buildFixedTools(toolTableDeps({ conversationId: conv, locator, permissionService }));
    const lsp = tools.find((t) => t.name === "lsp")!;
    const run = async (input: Record<string, unknown>) => {
      const events: ToolEvent[] = [];
      for await (const e of lsp.call(input, toolContext({ conversationId: conv, files: workdirFiles(locator, conv) }))) events.push(e);
      return events[0] as Extract<ToolEvent, { type: "final" }>;
    };
    const read = (name: string) => readFileSync(join(root, name), "utf8");
    return { conv, root, run, read, history: await getFileHistory(conv, root) };
  }

  it(
    "a rewind after a rename restores every file it touched; a CRLF file keeps CRLF",
    async () => {
      const w = await workspace();
      // Open the header's user first, so clangd knows every reference.
      await w.run({ action: "documentSymbol", path: "use.c" });
      await w.history.makeSnapshot("msg-before-rename");

      const renamed = await w.run({ action: "rename", path: "calc.c", line: 1, character: 5, new_name: "sum" });
      expect(renamed.isError).toBe(false);
      expect(renamed.content).toContain('rename → "sum" 完成');
      expect(w.read("calc.c")).toBe(CALC.replaceAll("add(", "sum("));
      const changed = ["calc.c", "calc.h", "use.c"].filter((f) => w.read(f).includes("sum("));
      expect(changed).toContain("calc.c");
      expect(changed.length).toBeGreaterThan(1);

      const restored = await w.history.rewind("msg-before-rename");
      expect(restored.length).toBe(changed.length);
      expect([w.read("calc.c"), w.read("calc.h"), w.read("use.c")]).toEqual([CALC, HEADER, USE]);
    },
    120_000,
  );

  it(
    "a rewind after a formatting restores the file",
    async () => {
      const w = await workspace();
      const ugly = "int   x=1;\r\nint y  =  2 ;\r\n";
      writeFileSync(join(w.root, "ugly.c"), ugly);
      await w.history.makeSnapshot("msg-before-format");
      const formatted = await w.run({ action: "formatting", path: "ugly.c" });
      expect(formatted.isError).toBe(false);
      expect(w.read("ugly.c")).toBe("int x = 1;\r\nint y = 2;\r\n");
      await w.history.rewind("msg-before-format");
      expect(w.read("ugly.c")).toBe(ugly);
    },
    120_000,
  );
});
