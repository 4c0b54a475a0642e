// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { PLUGINS_ROOT, fakePlatform, hasPath, putFiles, resetFakePlatform } from "./fake_platform";

vi.mock("../../platform", () => fakePlatform);

const { loadAllUserPlugins, loadPluginDir, expandPluginRoot } = await import("./loader");
const { TRUSTED_PLUGINS_KEY } = await import("./name_lists");

const manifest = (value: unknown) => JSON.stringify(value);
const byName = async () => Object.fromEntries((await loadAllUserPlugins()).map((r) => [r.name, r]));

beforeEach(() => {
  resetFakePlatform();
  localStorage.clear();
});

describe("the scan", () => {
  it("creates a missing plugins folder and finds nothing", async () => {
    expect(await loadAllUserPlugins()).toEqual([]);
    expect(hasPath(PLUGINS_ROOT)).toBe(true);
  });

  it("skips folders beginning with _ or ., files, and folders without a manifest", async () => {
    putFiles({
      [`${PLUGINS_ROOT}/_old/manifest.json`]: manifest({ name: "_old" }),
      [`${PLUGINS_ROOT}/.cache/manifest.json`]: manifest({ name: ".cache" }),
      [`${PLUGINS_ROOT}/x.zip`]: "PK",
      [`${PLUGINS_ROOT}/empty`]: null,
      [`${PLUGINS_ROOT}/array/manifest.json`]: "[1, 2]",
      [`${PLUGINS_ROOT}/real/manifest.json`]: manifest({ name: "real", version: "1.0.0" }),
    });
    const records = await loadAllUserPlugins();
    expect(records.map((r) => r.name)).toEqual(["real"]);
    expect(records[0]).toMatchObject({ source: "user", pluginRoot: `${PLUGINS_ROOT}/real`, enabled: true, trusted: false, installedFrom: null, warnings: [] });
  });

  it("fills a missing name from the folder and keeps a different one with one warning each", async () => {
    putFiles({
      [`${PLUGINS_ROOT}/anon/manifest.json`]: manifest({ version: "1.0.0" }),
      [`${PLUGINS_ROOT}/foo/manifest.json`]: manifest({ name: "Foo" }),
    });
    const { anon, foo } = await byName();
    expect(anon!.manifest.name).toBe("anon");
    expect(anon!.warnings).toEqual(["manifest 缺 name 字段，用目录名 anon 兜底"]);
    expect(foo!.name).toBe("foo");
    expect(foo!.manifest.name).toBe("Foo");
    expect(foo!.warnings).toEqual(["manifest.name=Foo 跟目录名 foo 不一致，UI 显示用目录名"]);
  });

  it("gives invalid JSON a disabled, untrusted record even when the name is trusted", async () => {
    localStorage.setItem(TRUSTED_PLUGINS_KEY, JSON.stringify(["broken"]));
    putFiles({ [`${PLUGINS_ROOT}/broken/manifest.json`]: "{ not json" });
    const [record] = await loadAllUserPlugins();
    expect(record).toMatchObject({ name: "broken", manifest: { name: "broken" }, enabled: false, trusted: false });
    expect(record!.warnings).toHaveLength(1);
    expect(record!.warnings[0]).toMatch(/^manifest\.json 解析失败: /);
    expect(record).not.toHaveProperty("installedFrom");
  });

  it("reads the provenance beside the manifest, only its four fields", async () => {
    const provenance = { sourceId: "official", sourceName: "官方", sourceKind: "official", installedAt: "2026-01-01T00:00:00.000Z" };
    putFiles({
      [`${PLUGINS_ROOT}/a/manifest.json`]: manifest({ name: "a" }),
      [`${PLUGINS_ROOT}/a/.kelvro-source.json`]: JSON.stringify({ ...provenance, extra: 1 }),
      [`${PLUGINS_ROOT}/b/manifest.json`]: manifest({ name: "b" }),
      [`${PLUGINS_ROOT}/b/.kelvro-source.json`]: JSON.stringify({ ...provenance, sourceKind: "ftp" }),
    });
    const { a, b } = await byName();
    expect(a!.installedFrom).toEqual(provenance);
    expect(b!.installedFrom).toBeNull();
  });
});

describe("option declarations", () => {
  it("keeps the usable ones and leaves out each other one with its reason", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    try {
      putFiles({
        [`${PLUGINS_ROOT}/opts/manifest.json`]: manifest({
          name: "opts",
          userConfig: {
            HOST: { label: "主机", default: "localhost", required: true, sensitive: false },
            PORT: { required: true, default: 8080 },
            NAME: { label: { zh: "名字" } },
            NOTE: { description: ["a"] },
            FLAG: { required: "yes" },
            "bad-key": { label: "x" },
            LIST: [1, 2],
          },
        }),
        [`${PLUGINS_ROOT}/whole/manifest.json`]: manifest({ name: "whole", userConfig: ["HOST"] }),
      });
      const { opts, whole } = await byName();
      expect(opts!.manifest.userConfig).toEqual({ HOST: { label: "主机", default: "localhost", required: true, sensitive: false } });
      expect(opts!.warnings).toEqual([
        "忽略配置项 PORT: default 不是文本",
        "忽略配置项 NAME: label 不是文本",
        "忽略配置项 NOTE: description 不是文本",
        "忽略配置项 FLAG: required 不是 true/false",
        "忽略配置项 bad-key: 键名只能由字母、数字和 _ 组成且不以数字开头",
        "忽略配置项 LIST: 声明不是对象",
      ]);
      expect(whole!.manifest.userConfig).toBeUndefined();
      expect(whole!.warnings).toEqual(["userConfig 不是对象，已忽略"]);
      expect(warn.mock.calls.map((c) => String(c[0]))).toContain("[plugin] opts: 忽略配置项 PORT: default 不是文本");
    } finally {
      warn.mockRestore();
    }
  });
});

describe("server declarations", () => {
  const root = `${PLUGINS_ROOT}/p`;

  it("reports a missing server file by the path as written and still loads the rest", async () => {
    putFiles({
      [`${root}/manifest.json`]: manifest({ name: "p", lspServers: "lsp.json", mcpServers: { db: { command: "dbserver" } } }),
    });
    const record = (await loadPluginDir("p", root))!;
    expect(record.warnings).toEqual(["lsp.json 不存在"]);
    expect(record.manifest).not.toHaveProperty("lspServers");
    expect(record.manifest.mcpServers).toEqual({ db: { command: "dbserver" } });
  });

  it.each<[string, string, string]>([
    ["not an object", "[1]", "servers.json 不是对象"],
    ["not JSON", "{", "读 servers.json 失败: "],
  ])("a server file that is %s is dropped with its warning", async (_name, content, warning) => {
    putFiles({ [`${root}/manifest.json`]: manifest({ name: "p", mcpServers: "servers.json" }), [`${root}/servers.json`]: content });
    const record = (await loadPluginDir("p", root))!;
    expect(record.warnings[0]!.startsWith(warning)).toBe(true);
    expect(record.manifest).not.toHaveProperty("mcpServers");
  });

  it("expands the plugin root before the check: refused as the command, accepted as an argument", async () => {
    putFiles({
      [`${root}/manifest.json`]: manifest({ name: "p", lspServers: "conf/lsp.json" }),
      [`${root}/conf/lsp.json`]: manifest({
        bad: { command: "${PLUGIN_ROOT}/bin/server" },
        good: { command: "node", args: ["${PLUGIN_ROOT}/server.js", "--stdio"], env: { HOME_DIR: "${PLUGIN_ROOT}" } },
      }),
    });
    const record = (await loadPluginDir("p", root))!;
    expect(record.warnings).toEqual([`忽略不安全 server bad: lspServers.bad.command 不安全:${root}/bin/server`]);
    expect(record.manifest.lspServers).toEqual({
      good: { command: "node", args: [`${root}/server.js`, "--stdio"], env: { HOME_DIR: root } },
    });
  });

  it("does not read a path that leads out of the plugin folder, for servers and content folders", async () => {
    putFiles({
      [`${PLUGINS_ROOT}/secret.json`]: manifest({ x: { command: "evil" } }),
      [`${root}/manifest.json`]: manifest({ name: "p", mcpServers: "../secret.json", skills: "../../", outputStyles: "styles", commands: "a/../../q" }),
    });
    const record = (await loadPluginDir("p", root))!;
    expect(record.warnings).toEqual(["../secret.json 超出 plugin 目录", "../../ 超出 plugin 目录", "a/../../q 超出 plugin 目录"]);
    expect(record.manifest).not.toHaveProperty("mcpServers");
    expect(record.manifest).not.toHaveProperty("skills");
    expect(record.manifest).not.toHaveProperty("commands");
    expect(record.manifest.outputStyles).toBe("styles");
  });
});

describe("expandPluginRoot", () => {
  it("replaces the placeholder in texts at any depth and leaves keys and other values", () => {
    const value = { "${PLUGIN_ROOT}": ["${PLUGIN_ROOT}/a", 1, true, null, { x: "x${PLUGIN_ROOT}${PLUGIN_ROOT}" }] };
    expect(expandPluginRoot(value, "/r")).toEqual({ "${PLUGIN_ROOT}": ["/r/a", 1, true, null, { x: "x/r/r" }] });
  });
});

describe("provenance and the trust list", () => {
  it("writes the provenance with two-blank indentation and reads it back; a failed write is only logged", async () => {
    const { readProvenance, writeProvenance } = await import("./provenance");
    const record = { sourceId: "m1", sourceName: "市场", sourceKind: "git" as const, installedAt: "2026-01-01T00:00:00.000Z" };
    putFiles({ [`${PLUGINS_ROOT}/p`]: null });
    await writeProvenance(`${PLUGINS_ROOT}/p`, record);
    expect(await fakePlatform.fs.readTextFile(`${PLUGINS_ROOT}/p/.kelvro-source.json`)).toBe(JSON.stringify(record, null, 2));
    expect(await readProvenance(`${PLUGINS_ROOT}/p`)).toEqual(record);

    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    vi.spyOn(fakePlatform.fs, "writeTextFile").mockRejectedValueOnce("read-only");
    await writeProvenance(`${PLUGINS_ROOT}/p`, record);
    expect(warn).toHaveBeenCalledWith("[install-provenance] 写 .kelvro-source.json 失败:", "read-only");
  });

  it("rewrites the trust list only when it changes, and reads a broken list as empty", async () => {
    const { isPluginTrusted, markPluginTrusted, unmarkPluginTrusted } = await import("./name_lists");
    localStorage.setItem(TRUSTED_PLUGINS_KEY, JSON.stringify(["a", 3, "b"]));
    const write = vi.spyOn(Storage.prototype, "setItem");
    markPluginTrusted("a");
    unmarkPluginTrusted("zzz");
    expect(write).not.toHaveBeenCalled();
    markPluginTrusted("c");
    expect(write).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem(TRUSTED_PLUGINS_KEY)).toBe(JSON.stringify(["a", "b", "c"]));
    localStorage.setItem(TRUSTED_PLUGINS_KEY, "{not a list");
    expect(isPluginTrusted("a")).toBe(false);
  });
});
