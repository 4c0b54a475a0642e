// The plugin scan and the plugin options against the real host: plugin folders on disk in
// the host's documents folder, sensitive options in its file-backed secrets store.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { integrationHosts } from "../../test/hosts";
import { loadPluginOutputStyles, loadPluginSkills } from "./collectors";
import { TRUSTED_PLUGINS_KEY } from "./name_lists";
import { getPluginRegistry } from "./registry";
import { resetProtectedOptionsForTests, userConfigStorageKey, writePluginUserConfig } from "./user_config";

const hosts = integrationHosts();

/** The page's local storage, which Node does not have. */
class MemoryStorage {
  #items = new Map<string, string>();
  getItem = (key: string) => this.#items.get(key) ?? null;
  setItem = (key: string, value: string) => void this.#items.set(key, String(value));
  removeItem = (key: string) => void this.#items.delete(key);
  clear = () => this.#items.clear();
  dump = () => JSON.stringify([...this.#items]);
}
const storage = new MemoryStorage();

describe.skipIf(!hosts)("plugins on the real host", () => {
  const root = join(hosts?.home ?? "", "Documents", "kelvro", "plugins");
  const plugin = (name: string, files: Record<string, string>) => {
    for (const [file, text] of Object.entries(files)) {
      mkdirSync(join(root, name, file, ".."), { recursive: true });
      writeFileSync(join(root, name, file), text);
    }
  };

  beforeAll(() => {
    (globalThis as { localStorage?: unknown }).localStorage = storage;
    rmSync(root, { recursive: true, force: true });
    plugin("docs-kit", {
      "manifest.json": JSON.stringify({
        name: "docs-kit",
        version: "1.0.0",
        skills: "skills",
        outputStyles: "styles",
        userConfig: { token: { label: "Token", sensitive: true }, region: { label: "Region" } },
        mcpServers: "mcp.json",
      }),
      "mcp.json": JSON.stringify({ docs: { command: "docs-server", args: ["--root", "${PLUGIN_ROOT}"] }, bad: { command: "sh", args: ["-c", "a;b"] } }),
      "skills/outline.md": "---\ndescription: 列大纲\n---\n先列大纲再写。\n",
      "styles/brief.md": "---\ndescription: 简报\n---\n只写要点。\n",
    });
    plugin("_staging", { "manifest.json": "{}" });
    writeFileSync(join(root, "download.zip"), "PK");
  });

  beforeEach(() => {
    storage.clear();
    resetProtectedOptionsForTests();
  });

  afterAll(() => {
    rmSync(root, { recursive: true, force: true });
    delete (globalThis as { localStorage?: unknown }).localStorage;
  });

  it("scans the folder and collects a trusted plugin's servers, skills and styles", async () => {
    const registry = getPluginRegistry();
    await registry.reloadUserPlugins();
    const docs = registry.listAll().find((r) => r.name === "docs-kit")!;
    expect(registry.listAll().map((r) => r.name)).toEqual(["builtin", "docs-kit"]);
    expect(docs.warnings).toEqual(["忽略不安全 server bad: mcpServers.bad.args[1] 含 shell 元字符:a;b"]);
    expect(docs.trusted).toBe(false);
    expect(await loadPluginSkills()).toEqual([]);

    storage.setItem(TRUSTED_PLUGINS_KEY, JSON.stringify(["docs-kit"]));
    await registry.reloadUserPlugins();
    expect(registry.collectMcpServers()).toEqual([
      { scopedName: "docs-kit:docs", rawName: "docs", config: { command: "docs-server", args: ["--root", join(root, "docs-kit")] }, ownerPlugin: "docs-kit" },
    ]);
    expect((await loadPluginSkills()).map((s) => [s.name, s.body])).toEqual([["outline", "先列大纲再写。"]]);
    expect((await loadPluginOutputStyles()).map((s) => s.name)).toEqual(["docs-kit:brief"]);
  });

  it("keeps a sensitive option in the host's secrets store and hands it to the servers after a restart", async () => {
    storage.setItem(TRUSTED_PLUGINS_KEY, JSON.stringify(["docs-kit"]));
    await writePluginUserConfig("docs-kit", { token: "tk-123", region: "cn" }, ["token"]);
    expect(storage.getItem(userConfigStorageKey("docs-kit"))).toBe(JSON.stringify({ region: "cn" }));
    expect(storage.dump()).not.toContain("tk-123");
    const stored = JSON.parse(readFileSync(hosts!.secretsFile, "utf8")) as Record<string, Record<string, string>>;
    expect(stored["kelvro.plugin.docs-kit"]).toEqual({ token: "tk-123" });

    resetProtectedOptionsForTests();
    await getPluginRegistry().reloadUserPlugins();
    expect(getPluginRegistry().collectMcpServers()[0]!.config.env).toEqual({
      KELVRO_PLUGIN_OPTION_REGION: "cn",
      KELVRO_PLUGIN_OPTION_TOKEN: "tk-123",
    });

    await writePluginUserConfig("docs-kit", { region: "cn" }, ["token"]);
    const after = JSON.parse(readFileSync(hosts!.secretsFile, "utf8")) as Record<string, unknown>;
    expect(after).not.toHaveProperty("kelvro.plugin.docs-kit");
  });
});
