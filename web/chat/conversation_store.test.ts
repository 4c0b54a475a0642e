// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createDbHandle } from "../shell/db/handle";
import {
  branchConversation,
  COLLAPSED_GROUPS_KEY,
  createConversation,
  deleteConversation,
  formatRelativeTime,
  getConversationState,
  groupConversations,
  loadConversations,
  readCollapsedGroups,
  renameConversation,
  resetConversationStoreForTests,
  selectConversation,
  setConversationDb,
  setConversationDeletionHooks,
  setPendingWorkdir,
  startNewConversation,
  subscribeConversations,
  writeCollapsedGroups,
  type ConversationSummary,
} from "./conversation_store";
import { createFakeConversationDb, type FakeConversationDb } from "./fake_conversation_db";

function summary(id: string, updatedAt: number, workdirPath: string | null = null): ConversationSummary {
  return { id, title: id, createdAt: 0, updatedAt, workdirPath };
}

describe("groupConversations", () => {
  it.each<[string, [string, number, string | null][], [string, string, string[]][]]>([
    [
      "two folders of the same name are told apart by their parents",
      [
        ["c1", 30, "D:\\a\\proj"],
        ["c2", 20, "E:\\b\\proj"],
      ],
      [
        ["D:\\a\\proj", "proj (a)", ["c1"]],
        ["E:\\b\\proj", "proj (b)", ["c2"]],
      ],
    ],
    ["a single folder shows its own name", [["c1", 1, "D:\\a\\proj"]], [["D:\\a\\proj", "proj", ["c1"]]]],
    [
      "a trailing separator groups apart but shows the same name",
      [
        ["c1", 30, "D:\\a\\proj"],
        ["c2", 20, "D:\\a\\proj\\"],
      ],
      [
        ["D:\\a\\proj", "proj (a)", ["c1"]],
        ["D:\\a\\proj\\", "proj (a)", ["c2"]],
      ],
    ],
    [
      "a folder directly below the root has an empty parent",
      [
        ["c1", 30, "/proj"],
        ["c2", 20, "/home/u/proj/"],
        ["c3", 10, "notes"],
      ],
      [
        ["/proj", "proj ()", ["c1"]],
        ["/home/u/proj/", "proj (u)", ["c2"]],
        ["notes", "notes", ["c3"]],
      ],
    ],
    [
      "groups keep their rows in list order and go by their newest row, ties in order of appearance",
      [
        ["c1", 50, "/w/x"],
        ["c2", 40, "/w/y"],
        ["c3", 40, "/w/z"],
        ["c4", 60, "/w/y"],
        ["c5", 10, "/w/x"],
      ],
      [
        ["/w/y", "y", ["c2", "c4"]],
        ["/w/x", "x", ["c1", "c5"]],
        ["/w/z", "z", ["c3"]],
      ],
    ],
  ])("%s", (_name, input, expected) => {
    const { workspaces, flatConversations } = groupConversations(input.map(([id, t, p]) => summary(id, t, p)));
    expect(flatConversations).toEqual([]);
    expect(workspaces.map((g) => [g.workdirPath, g.displayName, g.conversations.map((c) => c.id)])).toEqual(expected);
  });

  it("puts conversations without a folder in the flat list, in list order, and computes last activity", () => {
    const list = [summary("a", 9, null), summary("b", 8, "/p/q"), summary("c", 7, null), summary("d", 3, "/p/q")];
    const { flatConversations, workspaces } = groupConversations(list);
    expect(flatConversations.map((c) => c.id)).toEqual(["a", "c"]);
    expect(workspaces).toHaveLength(1);
    expect(workspaces[0]!.lastActivity).toBe(8);
  });
});

describe("formatRelativeTime", () => {
  const now = new Date(2025, 5, 20, 12, 0, 0).getTime();
  it.each<[string, number, string]>([
    ["59 seconds", 59_000, "刚刚"],
    ["a time slightly ahead of the clock", -5_000, "刚刚"],
    ["60 seconds", 60_000, "1 分钟前"],
    ["59 minutes 59 seconds", 3_599_000, "59 分钟前"],
    ["61 minutes", 61 * 60_000, "1 小时前"],
    ["23 hours 59 minutes", 86_340_000, "23 小时前"],
    ["6 days 23 hours", 6 * 86_400_000 + 82_800_000, "6 天前"],
    ["8 days", 8 * 86_400_000, "2025-06-12"],
  ])("%s ago", (_name, ago, text) => {
    expect(formatRelativeTime(now, now - ago)).toBe(text);
  });

  it("pads month and day of the local date", () => {
    expect(formatRelativeTime(now, new Date(2024, 0, 5, 23, 59).getTime())).toBe("2024-01-05");
  });
});

describe("collapsed groups", () => {
  afterEach(() => {
    localStorage.clear();
    vi.restoreAllMocks();
  });

  it.each<[string, string | null, string[]]>([
    ["missing", null, []],
    ["not JSON", "[oops", []],
    ["not a list", '{"a":1}', []],
    ["a list with other entries", '["/a", 3, null, "D:\\\\b", {"x":1}]', ["/a", "D:\\b"]],
  ])("reads a %s value", (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(COLLAPSED_GROUPS_KEY, stored);
    expect([...readCollapsedGroups()]).toEqual(expected);
  });

  it("writes a JSON list that reads back, and ignores a failing storage", () => {
    writeCollapsedGroups(new Set(["/a", "C:\\b"]));
    expect(JSON.parse(localStorage.getItem(COLLAPSED_GROUPS_KEY)!)).toEqual(["/a", "C:\\b"]);
    expect(readCollapsedGroups()).toEqual(new Set(["/a", "C:\\b"]));
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(() => writeCollapsedGroups(new Set(["/c"]))).not.toThrow();
    expect(readCollapsedGroups()).toEqual(new Set());
  });
});

describe("store operations", () => {
  let fake: FakeConversationDb;

  beforeEach(() => {
    resetConversationStoreForTests();
    fake = createFakeConversationDb([
      { id: "old", title: "旧的", created_at: 1, updated_at: 100, workdir_path: null },
      { id: "mid", title: "中间", created_at: 2, updated_at: 200, workdir_path: "/w/p" },
      { id: "new", title: "新的", created_at: 3, updated_at: 300, workdir_path: null },
    ]);
    setConversationDb(fake.db);
  });
  afterEach(() => {
    setConversationDb();
    setConversationDeletionHooks();
    vi.useRealTimers();
  });

  it("the synchronous operations replace the snapshot and tell every listener", () => {
    const seen: unknown[] = [];
    const off = subscribeConversations(() => seen.push(getConversationState()));
    startNewConversation();
    setPendingWorkdir("/w/p");
    setPendingWorkdir(null);
    selectConversation("x");
    off();
    startNewConversation();
    expect(seen).toEqual([
      expect.objectContaining({ activeId: null, pendingNew: true, pendingWorkdir: undefined }),
      expect.objectContaining({ pendingNew: true, pendingWorkdir: "/w/p" }),
      expect.objectContaining({ pendingNew: true, pendingWorkdir: null }),
      expect.objectContaining({ activeId: "x", pendingNew: false, pendingWorkdir: undefined }),
    ]);
    expect(Object.isFrozen(getConversationState())).toBe(true);
  });

  it("loads the list most recently updated first", async () => {
    await loadConversations();
    expect(getConversationState().conversations).toEqual([
      { id: "new", title: "新的", createdAt: 3, updatedAt: 300, workdirPath: null },
      { id: "mid", title: "中间", createdAt: 2, updatedAt: 200, workdirPath: "/w/p" },
      { id: "old", title: "旧的", createdAt: 1, updatedAt: 100, workdirPath: null },
    ]);
  });

  it("creates a conversation with the default title and folder, shows it and ends the new page", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(5_000);
    startNewConversation();
    setPendingWorkdir("/w/p");
    const id = await createConversation();
    expect(id).toMatch(/^conv_\d+_[0-9a-z]{6}$/);
    expect(fake.rows.get(id)).toMatchObject({ title: "新对话", created_at: 5_000, updated_at: 5_000, workdir_path: null });
    const state = getConversationState();
    expect(state).toMatchObject({ activeId: id, pendingNew: false, pendingWorkdir: undefined });
    expect(state.conversations[0]?.id).toBe(id);
    const second = await createConversation("标题", "D:\\proj");
    expect(fake.rows.get(second)).toMatchObject({ title: "标题", workdir_path: "D:\\proj" });
  });

  it.each<[string, RegExp, () => Promise<unknown>]>([
    ["create", /^insert/, () => createConversation()],
    ["rename", /^update/, () => renameConversation("old", "新标题")],
    ["delete", /^delete/, () => deleteConversation("new")],
  ])("a failed %s write changes neither the table nor the snapshot and rejects with the database's error", async (_name, pattern, run) => {
    await loadConversations();
    selectConversation("new");
    startNewConversation();
    selectConversation("new");
    const before = getConversationState();
    const rowsBefore = structuredClone([...fake.rows.values()]);
    const error = "database is locked";
    fake.failNext(pattern, error);
    await expect(run()).rejects.toBe(error);
    expect(getConversationState()).toBe(before);
    expect([...fake.rows.values()]).toEqual(rowsBefore);
  });

  it("renaming moves the conversation to the top", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1_000);
    await renameConversation("old", "改过的");
    expect(getConversationState().conversations.map((c) => [c.id, c.title])).toEqual([
      ["old", "改过的"],
      ["new", "新的"],
      ["mid", "中间"],
    ]);
  });

  it("deleting the active conversation clears the active id in the snapshot that drops its row", async () => {
    await loadConversations();
    selectConversation("new");
    const snapshots: { activeId: string | null; ids: string[] }[] = [];
    const off = subscribeConversations(() => {
      const s = getConversationState();
      snapshots.push({ activeId: s.activeId, ids: s.conversations.map((c) => c.id) });
    });
    await deleteConversation("new");
    off();
    expect(fake.rows.has("new")).toBe(false);
    expect(snapshots[0]).toEqual({ activeId: null, ids: ["mid", "old"] });
    expect(snapshots.every((s) => !s.ids.includes("new"))).toBe(true);
    expect(getConversationState().activeId).toBeNull();
  });

  it("deleting another conversation keeps the active one", async () => {
    await loadConversations();
    selectConversation("mid");
    await deleteConversation("old");
    expect(getConversationState().activeId).toBe("mid");
    expect(getConversationState().conversations.map((c) => c.id)).toEqual(["new", "mid"]);
  });

  it("after a delete starts the backup clean-up without waiting, logs its failure, and releases the history", async () => {
    const order: string[] = [];
    let failCleanup: (err: unknown) => void = () => undefined;
    setConversationDeletionHooks({
      deleteFileHistoryBackups: (id) => {
        order.push(`backups ${id} rows=${fake.rows.size}`);
        return new Promise<void>((_resolve, reject) => (failCleanup = reject));
      },
      releaseFileHistory: (id) => order.push(`release ${id}`),
    });
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await deleteConversation("mid");
    expect(order).toEqual(["backups mid rows=2", "release mid"]);
    const cause = new Error("EBUSY");
    failCleanup(cause);
    await vi.waitFor(() => expect(logged).toHaveBeenCalledWith("[chat-active-state] file-history backup 清理失败 conv=mid:", cause));
  });

  it("a clean-up that throws at once does not fail the delete either", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const cause = new Error("boom");
    const release = vi.fn();
    setConversationDeletionHooks({
      deleteFileHistoryBackups: () => {
        throw cause;
      },
      releaseFileHistory: release,
    });
    await expect(deleteConversation("old")).resolves.toBeUndefined();
    expect(release).toHaveBeenCalledWith("old");
    await vi.waitFor(() => expect(logged).toHaveBeenCalledWith("[chat-active-state] file-history backup 清理失败 conv=old:", cause));
  });

  it("a branch whose copy fails removes the half-made conversation and rejects with the database's error", async () => {
    const statements: { query: string; values: unknown[] }[] = [];
    const db = createDbHandle({
      openDatabase: () => Promise.reject(new Error("unused")),
      async execute(query, values) {
        statements.push({ query, values });
        if (query.startsWith('select "title", "next_citation_id" from "conversations"')) return ["原", 3];
        if (query.startsWith("select") && query.includes('from "messages"')) return [Array(11).fill(null).map((_, i) => (i === 0 ? "m1" : i))];
        if (query.startsWith("select") && query.includes('from "citations"')) return [];
        if (query.startsWith('insert into "conversations"') || query.startsWith('delete from "conversations"')) return [];
        if (query.startsWith('insert into "messages"')) throw "disk I/O error";
        throw new Error(`unexpected ${query}`);
      },
    });
    setConversationDb(db);
    selectConversation("src");
    const before = getConversationState();
    await expect(branchConversation("src")).rejects.toBe("disk I/O error");
    const inserted = statements.find((s) => s.query.startsWith('insert into "conversations"'))!;
    const removed = statements.find((s) => s.query.startsWith('delete from "conversations"'));
    expect(removed?.values).toEqual([inserted.values[0]]);
    expect(getConversationState()).toBe(before);
  });
});
