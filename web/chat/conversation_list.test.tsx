import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { OpenPathResult } from "../shell/os_opener";

const ensureWorkdir = vi.fn(async (id: string): Promise<string> => `/docs/${id}`);
const locatorUsers: string[] = [];
vi.mock("../engine/workdir", () => ({
  DEFAULT_USER_ID: "default",
  WorkdirLocator: class {
    constructor(userId: string) {
      locatorUsers.push(userId);
    }
    ensureWorkdir = ensureWorkdir;
  },
}));
const openDirectory = vi.fn(async (path: string): Promise<OpenPathResult> => ({ success: true, error: null, openedPath: path }));
vi.mock("../shell/os_opener", () => ({ openDirectory }));

const { setAuthState } = await import("../shell/auth");
const { dismissToast, getToasts } = await import("../shell/kit");
const { patchStreamState } = await import("../shell/models/stream_state");
const { setConversationStreaming } = await import("./blocks");
const { getShellState, setView } = await import("../shell/shell_store");
const store = await import("./conversation_store");
const { createFakeConversationDb } = await import("./fake_conversation_db");
const { ConversationList } = await import("./conversation_list");

const NOW = new Date(2025, 5, 20, 12, 0, 0).getTime();
let fake: ReturnType<typeof createFakeConversationDb>;

function seed(rows: { id: string; title: string; updated_at: number; workdir_path?: string | null }[]) {
  fake = createFakeConversationDb(rows.map((r) => ({ created_at: 1, workdir_path: null, ...r })));
  store.setConversationDb(fake.db);
}

const rowIds = () => [...document.querySelectorAll("[data-conversation-id]")].map((el) => el.getAttribute("data-conversation-id"));
const row = (id: string) => document.querySelector<HTMLElement>(`[data-conversation-id="${id}"]`)!;
const toastTexts = () => getToasts().map((t) => `${t.level}:${t.message}`);

async function openMenu(id: string) {
  fireEvent.contextMenu(row(id), { clientX: 10, clientY: 10 });
  return within(await screen.findByTestId("context-menu"));
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  store.resetConversationStoreForTests();
  store.setConversationDeletionHooks();
  localStorage.clear();
  setView("settings");
  setAuthState({ kind: "unknown" });
  ensureWorkdir.mockClear();
  openDirectory.mockClear();
  locatorUsers.length = 0;
  seed([
    { id: "c_new", title: "最新的", updated_at: NOW - 30_000 },
    { id: "c_proj", title: "项目里的", updated_at: NOW - 5 * 60_000, workdir_path: "D:\\a\\proj" },
    { id: "c_old", title: "旧的", updated_at: NOW - 3 * 3_600_000 },
  ]);
});

afterEach(() => {
  cleanup();
  for (const t of getToasts()) dismissToast(t.id);
  store.setConversationDb();
  vi.useRealTimers();
});

describe("ConversationList", () => {
  it("shows the empty state when there are no conversations", async () => {
    seed([]);
    render(<ConversationList />);
    await waitFor(() => expect(fake.queries).toHaveLength(1));
    expect(screen.getByText("还没有对话")).toBeTruthy();
    expect(screen.getByText('点击上方"新对话"开始，YQ 会引导你选 workspace 然后开始对话。')).toBeTruthy();
    expect(screen.getByTestId("empty-state").dataset.size).toBe("inline");
    expect(screen.queryByText("项目")).toBeNull();
    expect(screen.queryByText("对话")).toBeNull();
    expect(store.getConversationState().activeId).toBeNull();
  });

  it("loads once, groups the rows, and opens the newest conversation", async () => {
    const { rerender } = render(<ConversationList />);
    await waitFor(() => expect(rowIds()).toEqual(["c_proj", "c_new", "c_old"]));
    rerender(<ConversationList />);
    expect(fake.queries).toHaveLength(1);
    expect(store.getConversationState().activeId).toBe("c_new");
    expect(row("c_new").getAttribute("aria-current")).toBe("true");
    const sections = screen.getAllByRole("region").map((s) => s.getAttribute("aria-label"));
    expect(sections).toEqual(["项目", "对话"]);
    expect(within(row("c_new")).getByText("刚刚")).toBeTruthy();
    expect(within(row("c_proj")).getByText("5 分钟前")).toBeTruthy();
    expect(within(row("c_old")).getByText("3 小时前")).toBeTruthy();
    expect(within(row("c_old")).getByTitle("旧的")).toBeTruthy();
  });

  it("keeps the new-conversation page instead of opening one", async () => {
    store.startNewConversation();
    render(<ConversationList />);
    await waitFor(() => expect(rowIds()).toHaveLength(3));
    expect(store.getConversationState()).toMatchObject({ activeId: null, pendingNew: true });
  });

  it("shows a conversation of the streaming set as in progress, whatever its stream state says", async () => {
    render(<ConversationList />);
    await waitFor(() => expect(rowIds()).toHaveLength(3));
    act(() => patchStreamState("c_old", { streaming: true }));
    expect(within(row("c_old")).queryByText("进行中…")).toBeNull();
    act(() => setConversationStreaming("c_old", true));
    expect(within(row("c_old")).getByText("进行中…")).toBeTruthy();
    expect(within(row("c_old")).queryByText("3 小时前")).toBeNull();
    act(() => setConversationStreaming("c_old", false));
    expect(within(row("c_old")).getByText("3 小时前")).toBeTruthy();
    act(() => patchStreamState("c_old", { streaming: false }));
  });

  it("a click selects the row and shows the chat", async () => {
    render(<ConversationList />);
    await waitFor(() => expect(rowIds()).toHaveLength(3));
    fireEvent.click(row("c_old"));
    expect(store.getConversationState().activeId).toBe("c_old");
    expect(getShellState().view).toBe("chat");
  });

  it("a group header collapses (remembered) and starts a new conversation in its folder", async () => {
    render(<ConversationList />);
    await waitFor(() => expect(rowIds()).toHaveLength(3));
    const header = document.querySelector<HTMLElement>('[data-workspace-path="D:\\\\a\\\\proj"]')!;
    expect(header.title).toBe("D:\\a\\proj");
    expect(within(header).getByText("proj")).toBeTruthy();
    fireEvent.click(within(header).getByTitle("折叠"));
    expect(rowIds()).toEqual(["c_new", "c_old"]);
    expect(JSON.parse(localStorage.getItem(store.COLLAPSED_GROUPS_KEY)!)).toEqual(["D:\\a\\proj"]);
    fireEvent.click(within(header).getByText("proj"));
    expect(rowIds()).toEqual(["c_proj", "c_new", "c_old"]);
    expect(localStorage.getItem(store.COLLAPSED_GROUPS_KEY)).toBe("[]");

    setView("settings");
    fireEvent.click(within(header).getByTitle("在「proj」下新建对话"));
    expect(store.getConversationState()).toMatchObject({ activeId: null, pendingNew: true, pendingWorkdir: "D:\\a\\proj" });
    expect(getShellState().view).toBe("chat");
  });

  it.each<[string, string]>([
    ["the same title", "旧的"],
    ["the same title with blanks", "  旧的  "],
    ["blanks", "   "],
  ])("renaming to %s writes nothing", async (_name, text) => {
    render(<ConversationList />);
    await waitFor(() => expect(rowIds()).toHaveLength(3));
    const menu = await openMenu("c_old");
    fireEvent.click(menu.getByText("重命名"));
    const input = screen.getByLabelText<HTMLInputElement>("对话标题");
    expect(input.value).toBe("旧的");
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: text } });
    fireEvent.click(screen.getByText("确定"));
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => undefined);
    expect(fake.writes).toEqual([]);
    expect(rowIds()).toEqual(["c_proj", "c_new", "c_old"]);
  });

  it("renaming with Enter stores the trimmed title and moves the row up; Enter while composing does nothing", async () => {
    render(<ConversationList />);
    await waitFor(() => expect(rowIds()).toHaveLength(3));
    fireEvent.click(within(row("c_old")).getByTitle("操作"));
    fireEvent.click(within(screen.getByTestId("context-menu")).getByText("重命名"));
    const input = screen.getByLabelText<HTMLInputElement>("对话标题");
    fireEvent.change(input, { target: { value: "  新名字 " } });
    fireEvent.keyDown(input, { key: "Enter", keyCode: 229 });
    fireEvent.keyDown(input, { key: "Escape", isComposing: true });
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.keyDown(input, { key: "Enter" });
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(rowIds()).toEqual(["c_proj", "c_old", "c_new"]));
    expect(fake.rows.get("c_old")).toMatchObject({ title: "新名字", updated_at: NOW });
  });

  it("Escape and 取消 close the rename dialog without writing", async () => {
    render(<ConversationList />);
    await waitFor(() => expect(rowIds()).toHaveLength(3));
    fireEvent.click((await openMenu("c_new")).getByText("重命名"));
    fireEvent.change(screen.getByLabelText("对话标题"), { target: { value: "别的" } });
    fireEvent.keyDown(screen.getByLabelText("对话标题"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click((await openMenu("c_new")).getByText("重命名"));
    fireEvent.click(screen.getByText("取消"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.writes).toEqual([]);
  });

  it("deleting the active conversation selects the next newest; deleting the last shows the empty state", async () => {
    seed([
      { id: "c_a", title: "甲", updated_at: NOW - 1_000 },
      { id: "c_b", title: "乙", updated_at: NOW - 2_000 },
    ]);
    render(<ConversationList />);
    await waitFor(() => expect(store.getConversationState().activeId).toBe("c_a"));
    fireEvent.click((await openMenu("c_a")).getByText("删除"));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("删除对话")).toBeTruthy();
    expect(within(dialog).getByText('"甲" 的所有消息会一起删除,无法恢复。')).toBeTruthy();
    fireEvent.click(within(dialog).getByText("删除"));
    await waitFor(() => expect(rowIds()).toEqual(["c_b"]));
    expect(store.getConversationState().activeId).toBe("c_b");

    fireEvent.click((await openMenu("c_b")).getByText("删除"));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("删除"));
    await waitFor(() => expect(screen.queryByText("还没有对话")).not.toBeNull());
    expect(store.getConversationState().activeId).toBeNull();
    expect(fake.rows.size).toBe(0);
  });

  it("a failed delete leaves the list as it was", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(<ConversationList />);
    await waitFor(() => expect(store.getConversationState().activeId).toBe("c_new"));
    fake.failNext(/^delete/, "database is locked");
    fireEvent.click((await openMenu("c_new")).getByText("删除"));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("删除"));
    await waitFor(() => expect(logged).toHaveBeenCalled());
    expect(rowIds()).toEqual(["c_proj", "c_new", "c_old"]);
    expect(store.getConversationState().activeId).toBe("c_new");
  });

  it("copies the id to the clipboard, or says it could not", async () => {
    const writeText = vi.fn(async (_text: string) => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<ConversationList />);
    await waitFor(() => expect(rowIds()).toHaveLength(3));
    fireEvent.click((await openMenu("c_old")).getByText("复制 ID"));
    await waitFor(() => expect(toastTexts()).toEqual(["success:已复制对话 ID"]));
    expect(writeText).toHaveBeenCalledWith("c_old");
    writeText.mockRejectedValueOnce(new Error("NotAllowedError"));
    fireEvent.click((await openMenu("c_old")).getByText("复制 ID"));
    await waitFor(() => expect(toastTexts()).toContain("error:复制失败"));
    Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
  });

  it.each<[string, () => void, string[]]>([
    ["opens the folder", () => undefined, []],
    [
      "shows the opener's error",
      () => openDirectory.mockResolvedValueOnce({ success: false, error: "文件/目录不存在:/docs/c_old", openedPath: null }),
      ["error:打开文件夹失败：文件/目录不存在:/docs/c_old"],
    ],
    [
      "says 未知错误 without an error text",
      () => openDirectory.mockResolvedValueOnce({ success: false, error: null, openedPath: null }),
      ["error:打开文件夹失败：未知错误"],
    ],
    [
      "shows a failure to find the folder",
      () => ensureWorkdir.mockRejectedValueOnce(new Error("Permission denied")),
      ["error:打开工作目录失败：Permission denied"],
    ],
  ])("打开文件夹 %s", async (_name, arrange, toasts) => {
    arrange();
    render(<ConversationList />);
    await waitFor(() => expect(rowIds()).toHaveLength(3));
    fireEvent.click((await openMenu("c_old")).getByText("打开文件夹"));
    await waitFor(() => expect(ensureWorkdir).toHaveBeenCalledWith("c_old"));
    await act(async () => undefined);
    expect(toastTexts()).toEqual(toasts);
    if (toasts.length === 0) expect(openDirectory).toHaveBeenCalledWith("/docs/c_old");
  });

  it("opens the folder of the signed-in user, or of default", async () => {
    render(<ConversationList />);
    await waitFor(() => expect(rowIds()).toHaveLength(3));
    fireEvent.click((await openMenu("c_old")).getByText("打开文件夹"));
    act(() =>
      setAuthState({
        kind: "authenticated",
        user: { id: "u_7", phone: "1", nickname: null, organizationId: null, createdAt: "", lastLoginAt: null },
      }),
    );
    fireEvent.click((await openMenu("c_old")).getByText("打开文件夹"));
    await waitFor(() => expect(openDirectory).toHaveBeenCalledTimes(2));
    expect(locatorUsers).toEqual(["default", "u_7"]);
  });
});
