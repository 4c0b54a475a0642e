import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LspManager } from "./manager";
import { getLspOverrides, LSP_OVERRIDES_KEY, setLspOverride, testLspServer } from "./overrides";
import { installMemoryStorage, type MemoryStorage } from "./testdata/memory_storage";
import { getPluginRegistry } from "../../provision/plugins";

describe("LSP overrides", () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = installMemoryStorage();
  });
  afterEach(() => {
    delete (globalThis as { localStorage?: unknown }).localStorage;
  });

  it.each<[string, string | null, Record<string, object>, boolean]>([
    ["nothing stored", null, {}, false],
    ["an empty value", "", {}, false],
    ["text that is not JSON", "{python:", {}, true],
    ["an array", '[{"python":{"disabled":true}}]', {}, false],
    ["an entry under java", '{"java":{"disabled":true},"go":{"disabled":true}}', { go: { disabled: true } }, false],
    ["a numeric go entry", '{"go":3,"rust":{"program":"ra"}}', { rust: { program: "ra" } }, false],
    ["a blank program", '{"go":{"program":"   "}}', { go: {} }, false],
    ["blanks around a program", '{"python":{"program":"  /opt/pyls  ","disabled":false}}', { python: { program: "/opt/pyls", disabled: false } }, false],
    ["fields of the wrong type and unknown ones", '{"rust":{"program":7,"disabled":"yes","extra":1}}', { rust: {} }, false],
    [
      "initialization options of any JSON value",
      '{"typescript":{"initializationOptions":{"tsserver":{"useSyntaxServer":"auto"}}},"go":{"initializationOptions":null}}',
      { typescript: { initializationOptions: { tsserver: { useSyntaxServer: "auto" } } }, go: { initializationOptions: null } },
      false,
    ],
  ])("%s", (_name, stored, expected, warns) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    if (stored !== null) storage.setItem(LSP_OVERRIDES_KEY, stored);
    expect(getLspOverrides()).toEqual(expected);
    expect(warn.mock.calls.map((c) => c[0] as unknown)).toEqual(warns ? ["[lsp-settings] 读取失败:"] : []);
  });

  it("counts storage that is not there as no overrides", () => {
    delete (globalThis as { localStorage?: unknown }).localStorage;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(getLspOverrides()).toEqual({});
    expect(warn).toHaveBeenCalledWith("[lsp-settings] 读取失败:", expect.anything());
  });

  it("writes one entry, keeps the others, removes an entry given nothing and keeps a typed program's blanks", () => {
    storage.setItem(LSP_OVERRIDES_KEY, '{"go":{"disabled":true},"java":{"x":1}}');
    setLspOverride("python", { program: " pyls " });
    expect(JSON.parse(storage.getItem(LSP_OVERRIDES_KEY)!)).toEqual({ go: { disabled: true }, python: { program: " pyls " } });
    setLspOverride("go", undefined);
    expect(getLspOverrides()).toEqual({ python: { program: "pyls" } });
  });

  it("a failed write logs and leaves the stored value as it was", () => {
    storage.setItem(LSP_OVERRIDES_KEY, '{"go":{"disabled":true}}');
    storage.setItem = () => {
      throw new Error("quota");
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    setLspOverride("go", undefined);
    expect(warn).toHaveBeenCalledWith("[lsp-settings] 保存失败:", expect.any(Error));
    expect(getLspOverrides()).toEqual({ go: { disabled: true } });
  });

  it("the manager lists a disabled built-in server no more and an overridden one with the program trimmed", () => {
    const manager = new LspManager({ collect: () => getPluginRegistry().collectLspServers() });
    storage.setItem(LSP_OVERRIDES_KEY, '{"go":{"disabled":true},"rust":{"program":"  /usr/bin/ra  "}}');
    const listed = manager.listLspServers();
    expect(listed.map((s) => s.scopedName)).toEqual(["builtin:typescript", "builtin:python", "builtin:rust"]);
    expect(listed[2]!.config.command).toBe("/usr/bin/ra");
    expect(getPluginRegistry().collectLspServers()[2]!.config.command).toBe("rust-analyzer");
  });

  it("tests neither an unknown language nor a disabled one", async () => {
    storage.setItem(LSP_OVERRIDES_KEY, '{"go":{"disabled":true}}');
    expect(await testLspServer("java")).toEqual({ ok: false, error: "未知语言: java" });
    expect(await testLspServer("go")).toEqual({ ok: false, error: "已被用户禁用" });
  });
});
