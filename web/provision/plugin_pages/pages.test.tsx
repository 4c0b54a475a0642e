import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeFakeRegistry, userRecord } from "./fake_registry";

const h = vi.hoisted(() => ({
  registry: null as unknown as ReturnType<typeof import("./fake_registry").makeFakeRegistry>,
  fetchAll: null as unknown as import("vitest").Mock<(...a: unknown[]) => Promise<unknown>>,
  writeConfig: null as unknown as import("vitest").Mock<(...a: unknown[]) => Promise<unknown>>,
  latest: new Map<string, { name: string; latestVersion: string; id: string; publishedAt: string | null }>(),
}));

vi.mock("../../platform", () => ({ Channel: class {}, invoke: () => Promise.reject("no host") }));
vi.mock("../../platform/opener", () => ({ openUrl: () => Promise.resolve() }));
vi.mock("../plugins/registry", () => ({ getPluginRegistry: () => h.registry, sensitiveOptionKeys: () => ["TOKEN"] }));
vi.mock("../plugins/blocklist", () => ({ getBlocklistPoller: () => ({ match: () => null }) }));
vi.mock("../plugins/user_config", () => ({
  readPluginUserConfig: () => ({}),
  writePluginUserConfig: (...a: unknown[]) => h.writeConfig(...a),
}));
vi.mock("../marketplace/update_checker", () => ({
  getUpdateChecker: () => ({
    getLatest: (n: string) => h.latest.get(n) ?? null,
    hasUpdate: (n: string, v: string | undefined) => h.latest.has(n) && !!v && h.latest.get(n)!.latestVersion !== v,
    subscribe: () => () => undefined,
    checkOnce: () => Promise.resolve(),
  }),
}));
vi.mock("../marketplace/client", () => ({
  getMarketplaceClient: () => ({ getDownloadUrl: (id: string) => `http://b.test/${id}/download`, getPlugin: () => new Promise(() => undefined) }),
}));
vi.mock("../marketplace/merged", async () => ({
  ...(await vi.importActual<typeof import("../marketplace/merged")>("../marketplace/merged")),
  fetchAllMarketplaces: (...a: unknown[]) => h.fetchAll(...a),
}));

const { InstalledTab } = await import("./installed_tab");
const { BrowseTab } = await import("./browse_tab");
const { SourcesTab, sourceFromForm, EMPTY_FORM } = await import("./sources_tab");
const { getMarketplaceSources, resetMarketplaceSourcesForTests } = await import("../marketplace/sources");

// Generous waits: a loaded machine takes its time over the dynamic imports.
const SLOW = { timeout: 20_000 };

beforeEach(() => {
  localStorage.clear();
  resetMarketplaceSourcesForTests();
  h.registry = makeFakeRegistry();
  h.latest.clear();
  h.fetchAll = vi.fn(() => Promise.resolve({ plugins: [], perSource: [] }));
  h.writeConfig = vi.fn(() => Promise.resolve());
});
afterEach(cleanup);

const row = (name: string) => screen.getAllByTestId("plugin-row").find((r) => r.dataset.plugin === name)!;

describe("the installed tab", () => {
  it("opens the trust dialog when 启用 is ticked on an untrusted plugin and enables it only on confirmation", () => {
    h.registry.state.records = [userRecord("helper", { installedFrom: { sourceId: "git:x", sourceName: "X 源", sourceKind: "git", installedAt: "2026-01-01T00:00:00Z" } })];
    render(<InstalledTab />);
    const box = within(row("helper")).getByRole("checkbox");
    expect(within(row("helper")).getByText("未信任")).toBeTruthy();
    fireEvent.click(box);
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("来源: X 源（git 仓库）");
    expect(h.registry.setEnabled).not.toHaveBeenCalled();
    expect(box).toHaveProperty("checked", false);
    fireEvent.click(within(dialog).getByRole("button", { name: "信任并启用" }));
    expect(h.registry.trustAndEnable).toHaveBeenCalledWith("helper");
    expect(within(row("helper")).getByRole("checkbox")).toHaveProperty("checked", true);
    expect(within(row("helper")).getByText("已启用")).toBeTruthy();
    // Unticking a trusted plugin switches it off directly.
    fireEvent.click(within(row("helper")).getByRole("checkbox"));
    expect(h.registry.setEnabled).toHaveBeenCalledWith("helper", false);
  });

  it("marks a blocked plugin 已被禁 with no 未信任 badge and no upgrade, its box disabled; an unblocked one offers the upgrade", () => {
    h.registry.state.records = [userRecord("evil"), userRecord("good", { trusted: true, enabled: true })];
    h.registry.state.blocked.set("evil", { pluginName: "evil", versionGlob: "*", reason: "偷数据" });
    h.latest.set("evil", { name: "evil", latestVersion: "2.0.0", id: "e", publishedAt: null });
    h.latest.set("good", { name: "good", latestVersion: "0.9.0", id: "g", publishedAt: null });
    render(<InstalledTab />);
    const evil = within(row("evil"));
    expect(evil.getByText("已被禁")).toBeTruthy();
    expect(evil.queryByText("未信任")).toBeNull();
    expect(evil.queryByTitle("升级到 v2.0.0")).toBeNull();
    expect(evil.getByRole("checkbox")).toHaveProperty("disabled", true);
    // A lower catalog version counts as an update too.
    fireEvent.click(within(row("good")).getByTitle("升级到 v0.9.0"));
    expect(screen.getByRole("dialog").textContent).toContain("v0.9.0");
    expect(screen.getByRole("button", { name: "升级 v1.0.0 → v0.9.0" })).toBeTruthy();
  });

  it("options: a required default is shown unflagged but counts as unfilled, and saving without edits stores nothing for it", async () => {
    h.registry.state.records = [
      userRecord("cfg", { trusted: true }, { userConfig: { HOST: { label: "主机", default: "localhost", required: true }, TOKEN: { sensitive: true } } }),
    ];
    render(<InstalledTab />);
    fireEvent.click(within(row("cfg")).getByTitle("编辑 plugin 配置"));
    const dialog = screen.getByRole("dialog");
    const host = within(dialog).getByLabelText("主机");
    expect(host).toHaveProperty("value", "localhost");
    expect(host.dataset.flagged).toBeUndefined();
    expect(within(dialog).getByLabelText("TOKEN")).toHaveProperty("type", "password");
    expect(dialog.textContent).toContain("KELVRO_PLUGIN_OPTION_HOST");
    expect(dialog.textContent).toContain("有必填项未填 — plugin 可能无法正常工作");
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "保存" })));
    expect(h.writeConfig).toHaveBeenCalledWith("cfg", {}, ["TOKEN"]);
    expect(dialog.textContent).toContain("已保存（下次 LSP/MCP 重启生效）");
    fireEvent.change(host, { target: { value: " " } });
    expect(host.dataset.flagged).toBe("true");
  });
});

describe("plugins that cannot run yet, and manifests that declare unusable options", () => {
  it("shows an untrusted plugin placed by hand as not running, unticked, with 信任 offered at once", () => {
    h.registry.state.records = [userRecord("hand", { enabled: true, trusted: false })];
    render(<InstalledTab />);
    const r = within(row("hand"));
    expect(r.getByText("未信任")).toBeTruthy();
    expect(r.queryByText("已启用")).toBeNull();
    expect(r.getByTestId("plugin-status").textContent).toBe("未运行");
    expect(r.getByRole("checkbox")).toHaveProperty("checked", false);
    fireEvent.click(r.getByRole("button", { name: "信任" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("来源: 用户手放（无安装记录）");
    fireEvent.click(within(dialog).getByRole("button", { name: "信任并启用" }));
    expect(h.registry.trustAndEnable).toHaveBeenCalledWith("hand");
    expect(within(row("hand")).getByTestId("plugin-status").textContent).toBe("已启用");
    expect(within(row("hand")).getByRole("checkbox")).toHaveProperty("checked", true);
    expect(within(row("hand")).queryByRole("button", { name: "信任" })).toBeNull();
  });

  it("draws only the usable options when a manifest declares a number default or an object label", () => {
    h.registry.state.records = [
      userRecord("odd", { trusted: true }, {
        userConfig: {
          PORT: { label: "端口", required: true, default: 8080 },
          NAME: { label: { zh: "名字" }, description: "x" },
          NOTE: { label: "备注", description: ["a"] },
          "bad-key": { label: "坏键" },
          list: ["not", "an", "object"],
          HOST: { label: "主机", default: "localhost", required: true },
        },
      }),
    ];
    render(<InstalledTab />);
    fireEvent.click(within(row("odd")).getByTitle("编辑 plugin 配置"));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getAllByRole("textbox").map((i) => i.getAttribute("aria-label"))).toEqual(["主机"]);
    expect(within(dialog).getByLabelText("主机")).toHaveProperty("value", "localhost");
  });
});

describe("lists with repeated entries", () => {
  it("gives every browse row and every tag a key of its own", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    try {
      const entry = { sourceKind: "url" as const, sourceId: "url:m", sourceName: "M", author: null, zipSizeBytes: 0, publishedAt: null, downloadUrl: "", zipSha256: "" };
      h.fetchAll.mockResolvedValue({
        plugins: [
          { ...entry, key: "url:m:twin:1.0.0", name: "twin", version: "1.0.0", description: "第一份", category: "mcp", tags: ["db", "db", "sql"] },
          { ...entry, key: "url:m:twin:1.0.0", name: "twin", version: "1.0.0", description: "第二份", category: "mcp", tags: [] },
        ],
        perSource: [],
      });
      render(<BrowseTab />);
      await screen.findByText("第二份", {}, SLOW);
      expect(screen.getAllByTestId("browse-item")).toHaveLength(2);
      fireEvent.click(screen.getAllByTestId("browse-item")[0]!);
      const dialog = await screen.findByRole("dialog", {}, SLOW);
      expect(within(dialog).getAllByText("db")).toHaveLength(1);
      const keyWarnings = errors.mock.calls.filter((call) => call.some((a) => typeof a === "string" && a.includes("same key")));
      expect(keyWarnings).toEqual([]);
    } finally {
      errors.mockRestore();
    }
  });
});

describe("the add dialog's rules", () => {
  it.each([
    [{ name: " " }, "请填显示名"],
    [{ kind: "url", url: "http://m.test/x.json" }, "URL 必须 https:// 开头"],
    [{ kind: "github", repo: "acme" }, "GitHub 仓库需 owner/repo 格式"],
    [{ kind: "github", repo: "acme/tools/x" }, "GitHub 仓库需 owner/repo 格式"],
    [{ kind: "git", gitUrl: "ftp://h/r.git" }, "git URL 需 http(s):// / git:// / ssh:// / git@ 开头"],
    [{ kind: "git", gitUrl: "GIT@h:r.git" }, "git URL 需 http(s):// / git:// / ssh:// / git@ 开头"],
  ] as const)("refuses %j", (over, error) => {
    expect(sourceFromForm({ ...EMPTY_FORM, name: "n", ...over })).toEqual({ ok: false, error });
  });

  it.each([
    [{ kind: "url", url: " HTTPS://m.test/x.json " }, { kind: "url", url: "HTTPS://m.test/x.json", id: "url:HTTPS://m.test/x.json" }],
    [{ kind: "git", gitUrl: "git@h:r.git", ref: " v1 " }, { gitUrl: "git@h:r.git", ref: "v1", id: "git:git@h:r.git#v1@default" }],
    [{ kind: "git", gitUrl: "SSH://h/r.git" }, { id: "git:SSH://h/r.git#default@default" }],
    [{ kind: "github", repo: "acme/tools", path: "m.json" }, { repo: "acme/tools", path: "m.json", id: "github:acme/tools#default@m.json" }],
  ] as const)("accepts %j", (over, expected) => {
    const r = sourceFromForm({ ...EMPTY_FORM, name: " n ", ...over });
    expect(r.ok && r.source).toMatchObject({ name: "n", trusted: false, ...expected });
  });

  it("shows a duplicate github source in the dialog and keeps the form; another ref is a second source", () => {
    render(<SourcesTab />);
    const addOnce = (ref: string) => {
      fireEvent.click(screen.getByRole("button", { name: "添加源" }));
      const dialog = screen.getByRole("dialog");
      fireEvent.change(within(dialog).getByLabelText("显示名"), { target: { value: "Acme" } });
      fireEvent.change(within(dialog).getByLabelText("仓库（owner/repo）"), { target: { value: "acme/tools" } });
      fireEvent.change(within(dialog).getByLabelText("分支 / tag（可选）"), { target: { value: ref } });
      fireEvent.click(within(dialog).getByRole("button", { name: "添加" }));
    };
    addOnce("main");
    expect(screen.queryByRole("dialog")).toBeNull();
    addOnce("main");
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("alert").textContent).toBe("source id 已存在: github:acme/tools#main@default");
    expect(within(dialog).getByLabelText("仓库（owner/repo）")).toHaveProperty("value", "acme/tools");
    fireEvent.change(within(dialog).getByLabelText("分支 / tag（可选）"), { target: { value: "dev" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "添加" }));
    expect(screen.getAllByTestId("source-row").map((r) => r.dataset.sourceId)).toEqual([
      "github:acme/tools#main@default",
      "github:acme/tools#dev@default",
    ]);
  });
});

describe("the browse tab", () => {
  it("fetches once per showing and again only after the user changes the source list", async () => {
    const sources = getMarketplaceSources();
    sources.add({ id: "url:https://m.test/a.json", name: "A", kind: "url", trusted: true, url: "https://m.test/a.json" });
    const { unmount } = render(<BrowseTab />);
    await act(async () => undefined);
    expect(h.fetchAll).toHaveBeenCalledTimes(1);
    expect(h.fetchAll).toHaveBeenLastCalledWith({ forceRefresh: false });

    // Recording a fetch's outcome is no change of the list.
    act(() => sources.update("url:https://m.test/a.json", { lastFetchedAt: "2026-01-01T00:00:00Z", lastError: "HTTP 500 x" }));
    await act(async () => undefined);
    expect(h.fetchAll).toHaveBeenCalledTimes(1);

    act(() => sources.revokeTrust("url:https://m.test/a.json"));
    await act(async () => undefined);
    expect(h.fetchAll).toHaveBeenCalledTimes(2);
    expect(h.fetchAll).toHaveBeenLastCalledWith({ forceRefresh: true });

    unmount();
    render(<BrowseTab />);
    await act(async () => undefined);
    expect(h.fetchAll).toHaveBeenCalledTimes(3);
  });

  it("shows failed sources, filters by category and submitted search, and marks installed items", async () => {
    const base = { sourceKind: "official" as const, sourceId: "official", sourceName: "YQ 官方", author: null, tags: [], zipSizeBytes: 0, publishedAt: null, downloadUrl: "", zipSha256: "" };
    h.registry.state.records = [userRecord("lsp-go", {}, { version: "0.1.0" }), userRecord("mcp-db", {}, { version: "2.0.0" })];
    h.fetchAll.mockResolvedValue({
      plugins: [
        { ...base, key: "a", name: "lsp-go", version: "0.2.0", description: "Go 语言", category: "lsp", downloadCount: 1234 },
        { ...base, key: "b", name: "mcp-db", version: "2.0.0", description: "数据库工具", category: "mcp" },
        { ...base, key: "c", name: "notes", version: "1.0.0", description: null, category: "skill", sourceId: "git:x", sourceName: "X 源", sourceKind: "git" },
      ],
      perSource: [{ sourceId: "url:z", sourceName: "Z", pluginCount: 0, error: "HTTP 404 Not Found" }],
    });
    render(<BrowseTab />);
    await screen.findByText("源「Z」失败：HTTP 404 Not Found", {}, SLOW);
    const rows = () => screen.getAllByTestId("browse-item");
    expect(rows().map((r) => r.dataset.key)).toEqual(["a", "b", "c"]);
    expect(within(rows()[0]!).getByText("有更新")).toBeTruthy();
    expect(within(rows()[1]!).getByText("已装")).toBeTruthy();
    expect(within(rows()[2]!).getByText("X 源")).toBeTruthy();
    expect(rows()[0]!.textContent).toContain(`↓ ${(1234).toLocaleString()}`);

    fireEvent.click(screen.getByRole("button", { name: "MCP" }));
    expect(rows().map((r) => r.dataset.key)).toEqual(["b"]);
    fireEvent.click(screen.getByRole("button", { name: "全部" }));
    fireEvent.change(screen.getByPlaceholderText("搜 plugin（按名 / 描述）"), { target: { value: " GO " } });
    expect(rows()).toHaveLength(3);
    fireEvent.click(screen.getByRole("button", { name: "搜索" }));
    expect(rows().map((r) => r.dataset.key)).toEqual(["a"]);
    fireEvent.change(screen.getByPlaceholderText("搜 plugin（按名 / 描述）"), { target: { value: "nothing" } });
    fireEvent.click(screen.getByRole("button", { name: "搜索" }));
    expect(screen.getByText("没找到匹配的 plugin。换关键词或分类试试。")).toBeTruthy();
  });
});
