import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../engine/tests/helpers";
import { FILE_HISTORY_ENABLED_KEY, isFileHistoryEnabled, resetFileHistoryEnabledForTests, setFileHistoryEnabled } from "./enabled";
import type { HistoryConversationSummary, HistoryWorkspaceGroup } from "./overview";
import { FileHistoryOverviewCard, FileHistorySwitchCard, TrackedFileList } from "./settings";

const overview = vi.hoisted(() => ({
  load: vi.fn<() => Promise<HistoryWorkspaceGroup[]>>(),
  exportBundle: vi.fn<(id: string) => Promise<string>>(),
}));
vi.mock("./overview", () => ({
  loadFileHistoryOverview: overview.load,
  exportConversationBundle: overview.exportBundle,
}));

const summary = (id: string, over: Partial<HistoryConversationSummary> = {}): HistoryConversationSummary => ({
  conversationId: id,
  conversationTitle: `对话 ${id}`,
  snapshotCount: 3,
  trackedFiles: ["a.txt", "b.txt"],
  lastSnapshotAt: null,
  ...over,
});

const GROUPS: HistoryWorkspaceGroup[] = [
  { workdirPath: "/work/proj", filesTouched: ["a.txt", "b.txt", "c.txt"], conversations: [summary("c1"), summary("c2")] },
  { workdirPath: null, filesTouched: ["x.md"], conversations: [summary("c3", { trackedFiles: ["x.md"] })] },
];

beforeEach(() => {
  localStorage.clear();
  resetFileHistoryEnabledForTests();
});
afterEach(() => {
  cleanup();
  setFileHistoryEnabled(true);
});

describe("FileHistorySwitchCard", () => {
  it("switches the feature and follows changes made elsewhere", () => {
    render(<FileHistorySwitchCard />);
    const box = screen.getByRole<HTMLInputElement>("checkbox", { name: "启用" });
    expect(box.checked).toBe(true);
    screen.getByText("已启用 — AI 改文件前自动备份，存放在 APPLOCALDATA/kelvro/file-history/");
    fireEvent.click(box);
    expect(isFileHistoryEnabled()).toBe(false);
    expect(localStorage.getItem(FILE_HISTORY_ENABLED_KEY)).toBe("false");
    expect(box.checked).toBe(false);
    screen.getByText("已禁用 — AI 改文件不备份，「还原到此处」按钮不可用");
    act(() => setFileHistoryEnabled(true));
    expect(box.checked).toBe(true);
  });

  it("starts from the stored flag", () => {
    localStorage.setItem(FILE_HISTORY_ENABLED_KEY, "false");
    render(<FileHistorySwitchCard />);
    expect(screen.getByRole<HTMLInputElement>("checkbox", { name: "启用" }).checked).toBe(false);
  });
});

describe("TrackedFileList", () => {
  it.each([
    { count: 25, shown: 20, link: "展开剩余 5 个 →" },
    { count: 20, shown: 20, link: null },
    { count: 21, shown: 20, link: "展开剩余 1 个 →" },
  ])("of $count paths shows $shown first", ({ count, shown, link }) => {
    const paths = Array.from({ length: count }, (_, i) => `src/f${String(i).padStart(2, "0")}.ts`);
    render(<TrackedFileList paths={paths} />);
    expect(screen.getAllByRole("listitem")).toHaveLength(shown);
    if (link === null) {
      expect(screen.queryByRole("button")).toBeNull();
      return;
    }
    fireEvent.click(screen.getByRole("button", { name: link }));
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual(paths);
    expect(screen.queryByRole("button")).toBeNull();
  });
});

describe("FileHistoryOverviewCard", () => {
  it("loads, lists the groups and expands one into its files and conversations", async () => {
    const loading = deferred<HistoryWorkspaceGroup[]>();
    overview.load.mockReturnValueOnce(loading.promise);
    render(<FileHistoryOverviewCard />);
    screen.getByText("加载中…");
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "刷新" }).disabled).toBe(true);
    await act(async () => loading.resolve(GROUPS));

    const groups = screen.getAllByTestId("workspace-group");
    expect(groups.map((g) => within(g).getByRole("button").textContent)).toEqual([
      "/work/proj2 个 conv · 3 个文件",
      "（默认沙箱 — 未设 workdir）1 个 conv · 1 个文件",
    ]);
    expect(screen.queryAllByTestId("conversation-export-row")).toHaveLength(0);
    fireEvent.click(within(groups[0]!).getByRole("button", { expanded: false }));
    within(groups[0]!).getByText("累计 tracked 文件");
    within(groups[0]!).getByText("Conversations");
    const rows = within(groups[0]!).getAllByTestId("conversation-export-row");
    expect(rows.map((r) => r.textContent)).toEqual(["对话 c13 snapshot · 2 文件git bundle", "对话 c23 snapshot · 2 文件git bundle"]);
    fireEvent.click(within(groups[0]!).getByRole("button", { expanded: true }));
    expect(within(groups[0]!).queryAllByTestId("conversation-export-row")).toHaveLength(0);
  });

  it("keeps the groups during a reload and shows a failed load's text", async () => {
    overview.load.mockResolvedValueOnce(GROUPS);
    render(<FileHistoryOverviewCard />);
    await waitFor(() => expect(screen.getAllByTestId("workspace-group")).toHaveLength(2));
    const reload = deferred<HistoryWorkspaceGroup[]>();
    overview.load.mockReturnValueOnce(reload.promise);
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    expect(screen.getAllByTestId("workspace-group")).toHaveLength(2);
    expect(screen.queryByText("加载中…")).toBeNull();
    await act(async () => reload.reject(new Error("no such table: file_history_snapshots")));
    expect(screen.getByRole("alert").textContent).toBe("no such table: file_history_snapshots");
    expect(screen.getAllByTestId("workspace-group")).toHaveLength(2);
  });

  it("says so when nothing was recorded", async () => {
    overview.load.mockResolvedValueOnce([]);
    render(<FileHistoryOverviewCard />);
    await screen.findByText("暂无 file-history 记录 — YQ 还没改过任何文件，或全部已删除。");
  });

  it("exports a conversation: busy while it runs, then the path or the error in the row", async () => {
    overview.load.mockResolvedValueOnce([{ ...GROUPS[0]!, conversations: [summary("c1", { lastSnapshotAt: 1_700_000_000_000 })] }]);
    render(<FileHistoryOverviewCard />);
    fireEvent.click(await screen.findByRole("button", { expanded: false }));
    const row = screen.getByTestId("conversation-export-row");
    expect(row.textContent).toContain(`· 最近 ${new Date(1_700_000_000_000).toLocaleString()}`);
    const exportButton = within(row).getByTitle<HTMLButtonElement>("导出为 git bundle（每 snapshot = 1 commit）");

    const first = deferred<string>();
    overview.exportBundle.mockReturnValueOnce(first.promise);
    fireEvent.click(exportButton);
    expect(exportButton.disabled).toBe(true);
    expect(exportButton.textContent).toBe("导出中");
    fireEvent.click(exportButton);
    expect(overview.exportBundle).toHaveBeenCalledTimes(1);
    expect(overview.exportBundle).toHaveBeenCalledWith("c1");
    await act(async () => first.resolve("/data/kelvro/exports/c1-1.bundle"));
    within(row).getByText("✓ /data/kelvro/exports/c1-1.bundle");
    expect(exportButton.textContent).toBe("git bundle");

    overview.exportBundle.mockRejectedValueOnce("git bundle create 失败（exit 128）：fatal");
    fireEvent.click(exportButton);
    await waitFor(() => expect(within(row).getByRole("alert").textContent).toBe("git bundle create 失败（exit 128）：fatal"));
    expect(within(row).queryByText(/^✓/)).toBeNull();
  });
});
