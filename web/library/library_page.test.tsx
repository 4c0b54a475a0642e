import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LibraryPage } from "./library_page";
import type { KnowledgeItem, LibraryRepo, Space } from "./library_repo";
import { resetLibraryStateForTests, selectSpace, setLibraryRepo } from "./library_ui_store";

vi.mock("../platform/webview", () => ({ onDragDropEvent: () => Promise.resolve(() => undefined) }));

const space = (id: string, fields: Partial<Space> = {}): Space => ({
  id,
  name: id,
  color: null,
  position: 0,
  isDefault: false,
  createdAt: 0,
  updatedAt: 0,
  ...fields,
});

const item = (id: string, indexStatus: string, summaryStatus = "done"): KnowledgeItem => ({
  id,
  spaceId: "s1",
  displayName: `${id}.pdf`,
  blobHash: "h",
  mimeType: "application/pdf",
  sizeBytes: 2048,
  sourceUrl: null,
  aiSummary: null,
  summaryStatus,
  indexStatus,
  createdAt: 0,
  updatedAt: 0,
  category: "library",
  sourceConversationId: null,
  sourceMessageId: null,
  localPath: null,
});

function fakeRepo(spaces: Space[], itemsOf: (call: number) => KnowledgeItem[]) {
  let calls = 0;
  const repo = {
    listSpaces: vi.fn(() => Promise.resolve(spaces)),
    listItems: vi.fn((spaceId: string) => Promise.resolve(spaceId === "s1" ? itemsOf(calls++) : [])),
    getExtractedText: vi.fn(() => Promise.resolve(null)),
    otherDimensionItems: vi.fn(() => Promise.resolve(new Set<string>())),
  };
  setLibraryRepo(repo as unknown as LibraryRepo);
  return repo;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  resetLibraryStateForTests();
  setLibraryRepo();
});

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

// Rendering is slow on a loaded machine; the waits are no measurement.
describe("LibraryPage", { timeout: 30_000 }, () => {
  it("refreshes a Space every 2 seconds while an item is unfinished, and stops once all are finished", async () => {
    let busy = true;
    const repo = fakeRepo([space("s1", { name: "论文" })], () =>
      busy ? [item("a", "done", "pending"), item("b", "indexing")] : [item("a", "done"), item("b", "done")],
    );
    const s1Calls = () => repo.listItems.mock.calls.filter(([id]) => id === "s1").length;
    render(<LibraryPage />);
    await flush();
    await act(() => selectSpace("s1"));
    await flush();
    expect(screen.getAllByTestId("index-status").map((s) => s.textContent)).toEqual(["已索引", "索引中"]);
    const settled = s1Calls();
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(s1Calls()).toBe(settled);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(s1Calls()).toBe(settled + 1);
    // Still unfinished (one summary, one index): still polling.
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(s1Calls()).toBe(settled + 2);
    busy = false;
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.getAllByTestId("index-status").map((s) => s.textContent)).toEqual(["已索引", "已索引"]);
    const finished = s1Calls();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(s1Calls()).toBe(finished);
  });

  it("shows the overview cards with counts; the default Space has no delete button; an empty Space offers only 删除", async () => {
    fakeRepo([space("def", { name: "默认", isDefault: true }), space("s1", { name: "论文" }), space("s2", { name: "空的" })], () => [
      item("a", "done"),
      item("b", "done"),
      item("c", "done"),
    ]);
    render(<LibraryPage />);
    await flush();
    await flush();
    expect(screen.getByRole("button", { name: "论文" }).textContent).toContain("3 份资料");
    expect(screen.getByRole("button", { name: "默认" }).textContent).toContain("0 份资料");
    expect(screen.queryByRole("button", { name: "删除 Space 默认" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "删除 Space 论文" }));
    expect(screen.getByRole("dialog").textContent).toContain("该 Space 内有 3 份资料。 选择资料的去向:");
    expect(screen.getByRole("button", { name: "连资料一起删" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "保留资料,移到默认 Space" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "取消" }));

    fireEvent.click(screen.getByRole("button", { name: "删除 Space 空的" }));
    expect(screen.getByRole("dialog").textContent).toContain("该 Space 为空,可直接删除。");
    expect(screen.queryByRole("button", { name: "连资料一起删" })).toBeNull();
    expect(screen.getByRole("button", { name: "删除" })).toBeTruthy();
  });

  it("an item without a local path offers only 详情 and 删除", async () => {
    fakeRepo([space("s1")], () => [item("a", "done")]);
    render(<LibraryPage />);
    await act(() => selectSpace("s1"));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "a.pdf 的菜单" }));
    expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).toEqual(["详情", "删除"]);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
