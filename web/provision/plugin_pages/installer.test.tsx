import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MarketplacePluginItem } from "../marketplace/merged";
import { makeFakeRegistry, userRecord } from "./fake_registry";

const h = vi.hoisted(() => ({
  invoke: null as unknown as import("vitest").Mock<(...a: unknown[]) => Promise<unknown>>,
  registry: null as unknown as ReturnType<typeof import("./fake_registry").makeFakeRegistry>,
  getPlugin: null as unknown as import("vitest").Mock<(...a: unknown[]) => Promise<unknown>>,
  reportInstalled: null as unknown as import("vitest").Mock<(...a: unknown[]) => Promise<unknown>>,
  writeProvenance: null as unknown as import("vitest").Mock<(...a: unknown[]) => Promise<unknown>>,
  openUrl: null as unknown as import("vitest").Mock<(...a: unknown[]) => Promise<unknown>>,
  reloadPluginSkills: null as unknown as import("vitest").Mock<(...a: unknown[]) => Promise<unknown>>,
}));

vi.mock("../../platform", async () => ({
  Channel: (await vi.importActual<typeof import("../../platform/channel")>("../../platform/channel")).Channel,
  invoke: (...args: unknown[]) => h.invoke(...args),
}));
vi.mock("../../platform/opener", () => ({ openUrl: (url: string) => h.openUrl(url) }));
vi.mock("../plugins/registry", () => ({ getPluginRegistry: () => h.registry }));
vi.mock("../plugins/provenance", () => ({ writeProvenance: (...a: unknown[]) => h.writeProvenance(...a) }));
vi.mock("../marketplace/client", () => ({
  getMarketplaceClient: () => ({ getPlugin: (id: string) => h.getPlugin(id), reportInstalled: (id: string) => h.reportInstalled(id) }),
}));

const { PluginDetailDialog } = await import("./plugin_detail_dialog");
const { installedState, primaryLabel, sourceLink } = await import("./installer_rules");
const { TRUSTED_PLUGINS_KEY } = await import("../plugins/name_lists");
const { registerPluginSkillsReload } = await import("../plugins/skills_reload");
registerPluginSkillsReload(async () => {
  await h.reloadPluginSkills();
});

const HEX = "cd".repeat(32);

function item(over: Partial<MarketplacePluginItem> = {}): MarketplacePluginItem {
  return {
    key: "official:writer:1.2.0",
    sourceId: "official",
    sourceName: "YQ 官方",
    sourceKind: "official",
    name: "writer",
    version: "1.2.0",
    description: "写作",
    author: null,
    category: null,
    tags: [],
    zipSizeBytes: 1024,
    publishedAt: null,
    downloadUrl: "http://backend.test/api/marketplace/plugins/p1/download",
    zipSha256: "",
    officialPluginId: "p1",
    ...over,
  };
}
const thirdParty = (over: Partial<MarketplacePluginItem> = {}) =>
  item({ sourceId: "git:b", sourceName: "B 源", sourceKind: "git", officialPluginId: undefined, zipSha256: HEX, downloadUrl: "https://b.test/w.zip", ...over });
const provenance = (sourceId: string) => ({ sourceId, sourceName: "A 源", sourceKind: "url" as const, installedAt: "2026-01-01T00:00:00Z" });
const trusted = () => JSON.parse(localStorage.getItem(TRUSTED_PLUGINS_KEY) ?? "[]") as string[];

// Generous waits: a loaded machine takes its time over the dynamic imports.
const SLOW = { timeout: 20_000 };

beforeEach(() => {
  localStorage.clear();
  h.registry = makeFakeRegistry();
  h.invoke = vi.fn(() => Promise.resolve({ plugin_root: "/docs/kelvro/plugins/writer", size_bytes: 10 }));
  h.getPlugin = vi.fn(() => Promise.resolve({ zipSha256: HEX, manifest: '{"name":"writer","repository":" https://code.test/writer "}' }));
  h.reportInstalled = vi.fn(() => Promise.resolve());
  h.writeProvenance = vi.fn(() => Promise.resolve());
  h.openUrl = vi.fn(() => Promise.resolve());
  h.reloadPluginSkills = vi.fn(() => Promise.resolve());
});
afterEach(cleanup);

describe("the primary button's label", () => {
  it.each([
    ["no installed record", null, item(), "安装"],
    ["1.0.0 from the same source, item 1.2.0", userRecord("writer", { installedFrom: { ...provenance("official") } }), item(), "升级 v1.0.0 → v1.2.0"],
    ["the same version", userRecord("writer", { installedFrom: provenance("official") }, { version: "1.2.0" }), item(), "重装"],
    ["from source A, item from B", userRecord("writer", { installedFrom: provenance("url:a") }), thirdParty(), "换源覆盖 v1.0.0"],
    ["placed by hand, same version", userRecord("writer", {}, { version: "1.2.0" }), thirdParty(), "重装"],
    ["placed by hand, other version", userRecord("writer"), thirdParty(), "升级 v1.0.0 → v1.2.0"],
    ["no version in the manifest", userRecord("writer", {}, { version: undefined }), item(), "升级 v? → v1.2.0"],
  ])("%s", (_what, record, it_, label) => {
    expect(primaryLabel(it_, installedState(it_, record), false, false)).toBe(label);
  });
});

describe("the source link", () => {
  it.each([
    ['{"repository":" https://x.test/r "}', { text: "https://x.test/r", openable: true }],
    ['{"repository":"http://x.test/r"}', { text: "http://x.test/r", openable: true }],
    ['{"repository":"git@x.test:a/r.git"}', { text: "git@x.test:a/r.git", openable: false }],
    ['{"repository":"ftp://x.test/r"}', null],
    ['{"repository":{"url":"https://x.test"}}', null],
    ["not json", null],
  ])("%s", (manifest, link) => {
    expect(sourceLink(manifest)).toEqual(link);
  });
});

describe("PluginDetailDialog", () => {
  it("keeps an official install disabled until the detail arrives, installs with its digest, and ends trusted and counted", async () => {
    let answer!: (v: unknown) => void;
    h.getPlugin.mockReturnValue(new Promise((r) => (answer = r)));
    const onInstalled = vi.fn();
    render(<PluginDetailDialog open plugin={item()} onClose={() => undefined} onInstalled={onInstalled} />);
    const button = screen.getByRole("button", { name: "安装" });
    expect(button).toHaveProperty("disabled", true);
    await act(async () => answer({ zipSha256: HEX, manifest: '{"repository":"https://code.test/writer"}' }));
    expect(button).toHaveProperty("disabled", false);
    fireEvent.click(screen.getByRole("button", { name: "https://code.test/writer" }));
    expect(h.openUrl).toHaveBeenCalledWith("https://code.test/writer");

    fireEvent.click(button);
    await screen.findByText("安装成功，已加载", {}, SLOW);
    expect(h.invoke).toHaveBeenCalledWith("plugin_download_and_install", {
      args: { download_url: "http://backend.test/api/marketplace/plugins/p1/download", expected_sha256: HEX, plugin_name: "writer" },
      onEvent: expect.anything(),
    });
    expect(h.writeProvenance).toHaveBeenCalledWith("/docs/kelvro/plugins/writer", expect.objectContaining({ sourceId: "official", sourceKind: "official" }));
    expect(trusted()).toEqual(["writer"]);
    expect(h.registry.reloadUserPlugins).toHaveBeenCalled();
    expect(h.reloadPluginSkills).toHaveBeenCalled();
    expect(h.reportInstalled).toHaveBeenCalledWith("p1");
    expect(onInstalled).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "已装" })).toHaveProperty("disabled", false);
  });

  it("after a failed detail, shows it and stops the install at the missing digest", async () => {
    h.getPlugin.mockRejectedValue(new Error("插件不存在"));
    render(<PluginDetailDialog open plugin={item()} onClose={() => undefined} />);
    await screen.findByText("详情加载失败：插件不存在", {}, SLOW);
    fireEvent.click(screen.getByRole("button", { name: "安装" }));
    expect((await screen.findByRole("alert", {}, SLOW)).textContent).toContain("缺 sha256（详情未加载或第三方 marketplace 数据残缺）");
    expect(h.invoke).not.toHaveBeenCalled();
  });

  it.each([
    ["a third-party source unmarks the trust", thirdParty(), []],
    ["the official source marks it", item(), ["writer"]],
  ])("switching source: %s", async (_what, next, after) => {
    localStorage.setItem(TRUSTED_PLUGINS_KEY, JSON.stringify(["writer"]));
    h.registry.state.records = [userRecord("writer", { trusted: true, installedFrom: provenance("url:a") })];
    render(<PluginDetailDialog open plugin={next} onClose={() => undefined} />);
    expect(screen.getByText(/即将覆盖已装版本（来自「A 源」）。 切换来源后此 plugin 会重置 trust 状态，需重新启用确认。/)).toBeTruthy();
    const button = await screen.findByRole("button", { name: "换源覆盖 v1.0.0" }, SLOW);
    await waitFor(() => expect(button).toHaveProperty("disabled", false), SLOW);
    fireEvent.click(button);
    await screen.findByText("安装成功，已加载", {}, SLOW);
    expect(trusted()).toEqual(after);
  });

  it("ignores closing while installing, shows progress events without total against the item's size, and a host failure", async () => {
    let finish!: (err: unknown) => void;
    let channel!: { deliver: (m: unknown) => void };
    h.invoke.mockImplementation((...call: unknown[]) => {
      channel = (call[1] as { onEvent: { deliver: (m: unknown) => void } }).onEvent;
      return new Promise((_r, reject) => (finish = reject));
    });
    const onClose = vi.fn();
    render(<PluginDetailDialog open plugin={thirdParty({ zipSizeBytes: 2048 })} onClose={onClose} />);
    expect(screen.getByText(/此 plugin 来自第三方 marketplace「B 源」，未经 YQ 官方审核。/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "安装" }));
    expect(await screen.findByText("连接中…", {}, SLOW)).toBeTruthy();
    act(() => channel.deliver({ phase: "progress", received: 1024 }));
    expect(screen.getByText("下载中")).toBeTruthy();
    expect(screen.getByText("1.0 KB / 2.0 KB")).toBeTruthy();
    expect(screen.getByTestId("plugin-install-bar").style.width).toBe("50%");
    act(() => channel.deliver({ phase: "progress", received: 5000, total: 1 }));
    expect(screen.getByTestId("plugin-install-bar").style.width).toBe("100%");

    expect(screen.getByText("关闭")).toHaveProperty("disabled", true);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    fireEvent.click(screen.getByTitle("关闭"));
    expect(onClose).not.toHaveBeenCalled();

    await act(async () => finish("sha256 不匹配 — 实际 a vs 期望 b"));
    expect((screen.getByRole("alert")).textContent).toContain("sha256 不匹配 — 实际 a vs 期望 b");
    expect(h.writeProvenance).not.toHaveBeenCalled();
    expect(h.registry.reloadUserPlugins).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "安装" })).toHaveProperty("disabled", false);
    fireEvent.click(screen.getByTitle("关闭"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("shows a git@ source address as text without a button", () => {
    render(<PluginDetailDialog open plugin={thirdParty({ manifestPreview: '{"repository":"git@code.test:a/w.git"}' })} onClose={() => undefined} />);
    expect((screen.getByTestId("plugin-source-text")).textContent).toContain("git@code.test:a/w.git");
    expect(screen.queryByRole("button", { name: /git@/ })).toBeNull();
  });
});
