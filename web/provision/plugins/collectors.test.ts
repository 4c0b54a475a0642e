// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { PLUGINS_ROOT, fakePlatform, putFiles, resetFakePlatform } from "./fake_platform";

vi.mock("../../platform", () => fakePlatform);
vi.mock("../../shell/api/client", () => ({ getApiClient: () => ({ get: () => Promise.reject(new Error("offline")) }) }));

const { collectPluginMcpConfigs, loadPluginOutputStyles, loadPluginSkills } = await import("./collectors");
const { getPluginRegistry, resetPluginRegistryForTests } = await import("./registry");
const { BLOCKLIST_KEY, resetBlocklistPollerForTests } = await import("./blocklist");
const { TRUSTED_PLUGINS_KEY } = await import("./name_lists");

const md = (front: string, body: string) => `---\n${front}\n---\n${body}`;

function plugin(name: string, manifest: Record<string, unknown>, files: Record<string, string | null> = {}) {
  const root = `${PLUGINS_ROOT}/${name}`;
  putFiles({ [`${root}/manifest.json`]: JSON.stringify({ name, version: "1.0.0", ...manifest }) });
  putFiles(Object.fromEntries(Object.entries(files).map(([p, t]) => [`${root}/${p}`, t])));
}

async function reload(trusted: string[]) {
  localStorage.setItem(TRUSTED_PLUGINS_KEY, JSON.stringify(trusted));
  await getPluginRegistry().reloadUserPlugins();
}

beforeEach(() => {
  resetFakePlatform();
  localStorage.clear();
  resetBlocklistPollerForTests();
  resetPluginRegistryForTests();
});

describe("loadPluginSkills", () => {
  it("takes .md files with a description and a body from the skills and commands folders", async () => {
    plugin("kit", { skills: "skills", commands: "commands" }, {
      "skills/README.MD": md("name: readme", "no description here"),
      "skills/a.md": md("description: 做 A", "\n  步骤一\n"),
      "skills/notes.txt": md("description: x", "y"),
      "skills/blank.md": md("description: 空的", "\n\n   \n"),
      "skills/sub/deep.md": md("description: deep", "z"),
      "commands/deploy.md": md("description: 部署\nwhen_to_use:  上线时 ", "跑 deploy"),
    });
    await reload(["kit"]);
    expect(await loadPluginSkills()).toEqual([
      { name: "a", description: "做 A", body: "步骤一", source: "plugin" },
      { name: "deploy", description: "部署", body: "跑 deploy", whenToUse: "上线时", source: "plugin" },
    ]);
  });

  it.each<[string, string, Record<string, unknown>]>([
    ["a front-matter name wins over the file name", "name:  weekly \ndescription: d", { name: "weekly" }],
    ["max_chars as a number", "description: d\nmax_chars: 5000", { maxChars: 5000 }],
    ["max_chars quoted", 'description: d\nmax_chars: "5000"', { maxChars: 5000 }],
    ["max_chars not a number", "description: d\nmax_chars: many", { maxChars: undefined }],
    ["allowed_tools with an empty item", "description: d\nallowed_tools:\n  - read_file\n  - \n  -", { allowedTools: ["read_file"] }],
    ["allowed_tools inline is no list", "description: d\nallowed_tools: [bash, grep_files]", { allowedTools: undefined }],
    ["arguments and model", "description: d\narguments:\n  - branch\nmodel: ' m1 '", { arguments: ["branch"], model: "m1" }],
  ])("%s", async (_name, front, expected) => {
    plugin("kit", { skills: "skills" }, { "skills/s.md": md(front, "body") });
    await reload(["kit"]);
    const [skill] = await loadPluginSkills();
    expect(skill).toMatchObject(Object.fromEntries(Object.entries(expected).filter(([, v]) => v !== undefined)));
    for (const [key, value] of Object.entries(expected)) if (value === undefined) expect(skill).not.toHaveProperty(key);
  });

  it("skips a file that cannot be read and goes on", async () => {
    plugin("kit", { skills: "skills" }, { "skills/a.md": md("description: a", "A"), "skills/b.md": md("description: b", "B") });
    await reload(["kit"]);
    const read = fakePlatform.fs.readTextFile;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    vi.spyOn(fakePlatform.fs, "readTextFile").mockImplementation((p: string) => (p.endsWith("a.md") ? Promise.reject("EIO") : read(p)));
    expect((await loadPluginSkills()).map((s) => s.name)).toEqual(["b"]);
    expect(warn).toHaveBeenCalledWith("[plugin-collectors] plugin=kit skill a.md 加载失败:", "EIO");
  });

  it("a folder whose existence check itself fails is logged and skipped; the other folders and plugins still count", async () => {
    plugin("broken", { skills: "skills", commands: "commands", outputStyles: "styles" }, {
      "skills/a.md": md("description: a", "A"),
      "commands/c.md": md("description: c", "C"),
      "styles/s.md": md("description: s", "S"),
    });
    plugin("kit", { skills: "skills" }, { "skills/b.md": md("description: b", "B") });
    await reload(["broken", "kit"]);
    const exists = fakePlatform.fs.exists;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    vi.spyOn(fakePlatform.fs, "exists").mockImplementation((p: string) =>
      /broken\/(skills|styles)$/.test(p) ? Promise.reject("scope refused") : exists(p),
    );
    expect((await loadPluginSkills()).map((s) => s.name)).toEqual(["c", "b"]);
    expect(await loadPluginOutputStyles()).toEqual([]);
    expect(warn).toHaveBeenCalledWith("[plugin-collectors] plugin=broken skill 目录检查失败,跳过:", "scope refused");
    expect(warn).toHaveBeenCalledWith("[plugin-collectors] plugin=broken outputStyles 目录检查失败,跳过:", "scope refused");
  });
});

describe("loadPluginOutputStyles", () => {
  it("names a style by plugin and file, and only for plugins that may run", async () => {
    plugin("docs-kit", { outputStyles: "styles" }, { "styles/brief.md": md("description: 简报", "只写要点") });
    plugin("untrusted", { outputStyles: "styles" }, { "styles/x.md": md("description: x", "x") });
    await reload(["docs-kit"]);
    expect(await loadPluginOutputStyles()).toEqual([{ name: "docs-kit:brief", description: "简报", body: "只写要点", source: "docs-kit" }]);
  });
});

describe("a blocklisted plugin", () => {
  it("contributes no skills, styles or MCP entries", async () => {
    plugin("evil", { skills: "s", outputStyles: "o", mcpServers: { m: { command: "m" } } }, {
      "s/a.md": md("description: a", "A"),
      "o/b.md": md("description: b", "B"),
    });
    localStorage.setItem(BLOCKLIST_KEY, JSON.stringify({ entries: [{ pluginName: "evil", versionGlob: "*", reason: "r" }], fetchedAt: null }));
    await reload(["evil"]);
    expect(await loadPluginSkills()).toEqual([]);
    expect(await loadPluginOutputStyles()).toEqual([]);
    expect(collectPluginMcpConfigs()).toEqual([]);
  });
});

describe("collectPluginMcpConfigs", () => {
  it("maps the servers to entries: args default to a list, env only when there is one", async () => {
    plugin("db", { mcpServers: { pg: { command: "pgserver", installHint: "ignored" }, lite: { command: "lite", args: ["-v"], env: { A: "1" } } } });
    await reload(["db"]);
    expect(collectPluginMcpConfigs()).toEqual([
      { name: "db:pg", command: "pgserver", args: [], disabled: false },
      { name: "db:lite", command: "lite", args: ["-v"], env: { A: "1" }, disabled: false },
    ]);
  });
});
