// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { PLUGINS_ROOT, failSecretSet, fakePlatform, putFiles, resetFakePlatform, secretCalls, storedSecret } from "./fake_platform";

vi.mock("../../platform", () => fakePlatform);
vi.mock("../../shell/api/client", () => ({ getApiClient: () => ({ get: () => Promise.reject(new Error("offline")) }) }));

const { PluginRegistry } = await import("./registry");
const { BlocklistPoller, BLOCKLIST_KEY } = await import("./blocklist");
const { DISABLED_PLUGINS_KEY, TRUSTED_PLUGINS_KEY } = await import("./name_lists");
const { pluginUserConfigEnv, readPluginUserConfig, resetProtectedOptionsForTests, userConfigStorageKey, writePluginUserConfig } =
  await import("./user_config");

const put = (name: string, manifest: Record<string, unknown>) => putFiles({ [`${PLUGINS_ROOT}/${name}/manifest.json`]: JSON.stringify({ name, ...manifest }) });
const trust = (...names: string[]) => localStorage.setItem(TRUSTED_PLUGINS_KEY, JSON.stringify(names));
const block = (...entries: { pluginName: string; versionGlob: string; reason: string }[]) =>
  localStorage.setItem(BLOCKLIST_KEY, JSON.stringify({ entries, fetchedAt: "t" }));

async function registry() {
  const r = new PluginRegistry(new BlocklistPoller());
  await r.reloadUserPlugins();
  return r;
}

beforeEach(() => {
  resetFakePlatform();
  resetProtectedOptionsForTests();
  localStorage.clear();
});

describe("PluginRegistry", () => {
  it("without user plugins answers the built-in record and its four language servers", async () => {
    const r = await registry();
    expect(r.listEnabled().map((p) => p.name)).toEqual(["builtin"]);
    const servers = r.collectLspServers();
    expect(servers.map((s) => s.scopedName)).toEqual(["builtin:typescript", "builtin:python", "builtin:rust", "builtin:go"]);
    expect(servers[0]!.config).toMatchObject({ command: "typescript-language-server", args: ["--stdio"] });
    expect(servers[0]!.config.extensionToLanguage).toMatchObject({ ".js": "typescript", ".jsx": "typescript", ".ts": "typescript" });
    expect(servers[2]!.config.args).toEqual([]);
    expect(servers[3]!.config).toMatchObject({ command: "gopls", args: ["serve"] });
    expect(r.collectMcpServers()).toEqual([]);
  });

  it("keeps a hand-copied plugin out of listEnabled until trustAndEnable", async () => {
    put("hand", { mcpServers: { s: { command: "srv" } } });
    localStorage.setItem(DISABLED_PLUGINS_KEY, JSON.stringify(["hand"]));
    const r = await registry();
    const listener = vi.fn();
    r.subscribe(listener);
    expect(r.listAll().map((p) => [p.name, p.enabled, p.trusted])).toEqual([
      ["builtin", true, true],
      ["hand", false, false],
    ]);
    expect(r.listEnabled().map((p) => p.name)).toEqual(["builtin"]);
    r.trustAndEnable("hand");
    expect(listener).toHaveBeenCalledTimes(1);
    expect(r.listEnabled().map((p) => p.name)).toEqual(["builtin", "hand"]);
    expect(JSON.parse(localStorage.getItem(TRUSTED_PLUGINS_KEY)!)).toEqual(["hand"]);
    expect(JSON.parse(localStorage.getItem(DISABLED_PLUGINS_KEY)!)).toEqual([]);
    expect(r.collectMcpServers().map((s) => s.scopedName)).toEqual(["hand:s"]);
  });

  it("refuses to enable a blocklisted plugin but lets it be disabled; trust does not unblock it", async () => {
    put("bad", { version: "1.2.0" });
    trust("bad");
    localStorage.setItem(DISABLED_PLUGINS_KEY, JSON.stringify(["bad"]));
    block({ pluginName: "bad", versionGlob: "<2.0.0", reason: "偷数据" });
    const r = await registry();
    const bad = r.listAll()[1]!;
    expect(r.blocklistMatch(bad)?.reason).toBe("偷数据");
    r.setEnabled("bad", true);
    expect(bad.enabled).toBe(false);
    expect(JSON.parse(localStorage.getItem(DISABLED_PLUGINS_KEY)!)).toEqual(["bad"]);
    r.trustAndEnable("bad");
    expect(r.listEnabled().map((p) => p.name)).toEqual(["builtin"]);
    r.setEnabled("bad", false);
    expect(bad.enabled).toBe(false);
  });

  it("matches the blocklist by the exact folder name", async () => {
    put("Foo", { version: "1.0.0" });
    trust("Foo");
    block({ pluginName: "foo", versionGlob: "*", reason: "x" });
    const r = await registry();
    expect(r.listEnabled().map((p) => p.name)).toEqual(["builtin", "Foo"]);
  });

  it("merges the plugin options into the environment; the spec's own entry wins", async () => {
    put("p", {
      mcpServers: {
        own: { command: "a", env: { KELVRO_PLUGIN_OPTION_REGION: "a", OTHER: "o" } },
        plain: { command: "b", args: ["x"] },
      },
    });
    trust("p");
    localStorage.setItem(userConfigStorageKey("p"), JSON.stringify({ region: "stored" }));
    const r = await registry();
    const [own, plain] = r.collectMcpServers();
    expect(own!.config.env).toEqual({ KELVRO_PLUGIN_OPTION_REGION: "a", OTHER: "o" });
    expect(plain!.config).toEqual({ command: "b", args: ["x"], env: { KELVRO_PLUGIN_OPTION_REGION: "stored" } });
  });

  it("answers the spec itself when the plugin has no options", async () => {
    put("p", { lspServers: { s: { command: "srv", env: { A: "1" } } } });
    trust("p");
    const r = await registry();
    const server = r.collectLspServers().find((s) => s.ownerPlugin === "p")!;
    expect(server).toEqual({ scopedName: "p:s", rawName: "s", config: { command: "srv", env: { A: "1" } }, ownerPlugin: "p" });
    const spec = (r.listAll()[1]!.manifest.lspServers as Record<string, unknown>).s;
    expect(server.config).toBe(spec);
  });

  it("keeps the previous records when a rescan fails", async () => {
    put("p", {});
    const r = await registry();
    const readDir = vi.spyOn(fakePlatform.fs, "readDir").mockRejectedValueOnce("permission denied");
    await expect(r.reloadUserPlugins()).rejects.toBe("permission denied");
    expect(r.listAll().map((p) => p.name)).toEqual(["builtin", "p"]);
    readDir.mockRestore();
  });

  it("tells its listeners of a blocklist change", async () => {
    const poller = new BlocklistPoller(() => ({ get: <T,>() => Promise.resolve({ entries: [], fetchedAt: "now" } as T) }));
    const r = new PluginRegistry(poller);
    const listener = vi.fn();
    r.subscribe(listener);
    await poller.fetchOnce();
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe("plugin options", () => {
  it.each<[string, Record<string, unknown>, Record<string, string>]>([
    ["a key with a dash is ignored, apiKey becomes upper case", { "api-key": "x", apiKey: "k" }, { KELVRO_PLUGIN_OPTION_APIKEY: "k" }],
    ["case twins give one entry, the later value", { Region: "a", region: "b" }, { KELVRO_PLUGIN_OPTION_REGION: "b" }],
    ["values that are not text are ignored", { n: 1, s: "v" }, { KELVRO_PLUGIN_OPTION_S: "v" }],
  ])("%s", (_name, stored, env) => {
    localStorage.setItem(userConfigStorageKey("p"), JSON.stringify(stored));
    expect(pluginUserConfigEnv("p")).toEqual(env);
  });

  it("reads invalid stored JSON as no options", () => {
    localStorage.setItem(userConfigStorageKey("p"), "{oops");
    expect(readPluginUserConfig("p")).toEqual({});
  });

  it("keeps sensitive values out of local storage and still hands them to the servers", async () => {
    put("p", { userConfig: { token: { sensitive: true }, region: {} }, mcpServers: { s: { command: "srv" } } });
    trust("p");
    // A sensitive value left in the clear by an older write moves to protected storage now.
    localStorage.setItem(userConfigStorageKey("p"), JSON.stringify({ token: "old-clear" }));
    await writePluginUserConfig("p", { token: "s3cret", region: "eu" }, ["token"]);
    expect(localStorage.getItem(userConfigStorageKey("p"))).toBe(JSON.stringify({ region: "eu" }));
    expect(storedSecret("kelvro.plugin.p", "token")).toBe("s3cret");

    // A fresh start: the registry's rescan fills the cache from protected storage.
    resetProtectedOptionsForTests();
    const r = await registry();
    expect(secretCalls).toContain("get kelvro.plugin.p/token");
    expect(readPluginUserConfig("p")).toEqual({ region: "eu", token: "s3cret" });
    expect(r.collectMcpServers()[0]!.config.env).toEqual({ KELVRO_PLUGIN_OPTION_REGION: "eu", KELVRO_PLUGIN_OPTION_TOKEN: "s3cret" });
  });

  it("rejects with the store's error when protected storage refuses, and writes nothing in the clear", async () => {
    localStorage.setItem(userConfigStorageKey("p"), JSON.stringify({ region: "old" }));
    failSecretSet("token");
    await expect(writePluginUserConfig("p", { token: "s3cret", region: "eu" }, ["token"])).rejects.toBe("Secret Service 不可用");
    expect(localStorage.getItem(userConfigStorageKey("p"))).toBe(JSON.stringify({ region: "old" }));
    expect(JSON.stringify({ ...localStorage })).not.toContain("s3cret");
    expect(readPluginUserConfig("p")).toEqual({ region: "old" });
  });
});
