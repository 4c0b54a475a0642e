import { describe, expect, it, vi } from "vitest";
import {
  buildPaletteItems,
  filterPaletteItems,
  workdirBaseName,
  type PaletteActions,
  type PaletteConversation,
  type PaletteItem,
} from "./palette_items";

function fakeActions(): PaletteActions & { calls: string[] } {
  const calls: string[] = [];
  return {
    calls,
    setView: vi.fn((v) => calls.push(`view:${v}`)),
    startNewConversation: vi.fn(() => calls.push("new")),
    toggleSidebar: vi.fn(() => calls.push("sidebar")),
    setTheme: vi.fn((t) => calls.push(`theme:${t}`)),
    requestShortcutHelp: vi.fn(() => calls.push("help")),
    selectConversation: vi.fn((id) => calls.push(`select:${id}`)),
  };
}

const conv = (id: string, title: string, workdirPath: string | null = null): PaletteConversation => ({ id, title, workdirPath });

function build(opts: { conversations?: PaletteConversation[]; isAdmin?: boolean; themeChoice?: string } = {}) {
  const actions = fakeActions();
  const items = buildPaletteItems({
    conversations: opts.conversations ?? [],
    isAdmin: opts.isAdmin ?? false,
    themeChoice: opts.themeChoice ?? "system",
    actions,
  });
  return { items, actions };
}

const ids = (items: readonly PaletteItem[]) => items.map((i) => i.id);

const COMMANDS = ["view:chat", "view:library", "view:settings", "act:new", "act:toggle-sidebar", "act:theme", "act:shortcuts"];

describe("buildPaletteItems", () => {
  it("lists views, actions, then conversations in store order; the admin view only for administrators", () => {
    const conversations = [conv("a", "甲"), conv("b", "乙")];
    expect(ids(build({ conversations }).items)).toEqual([...COMMANDS, "conv:a", "conv:b"]);
    expect(ids(build({ conversations, isAdmin: true }).items)).toEqual([
      "view:chat",
      "view:library",
      "view:settings",
      "view:admin",
      ...COMMANDS.slice(3),
      "conv:a",
      "conv:b",
    ]);
  });

  it("carries the fixed titles, hints, groups and search words", () => {
    const rows = build({ isAdmin: true }).items.map(({ id, title, hint, group, searchText }) => [id, title, hint, group, searchText]);
    expect(rows).toEqual([
      ["view:chat", "切到聊天", undefined, "视图", "聊天 chat 对话"],
      ["view:library", "切到资料库", undefined, "视图", "资料库 library"],
      ["view:settings", "打开设置", undefined, "视图", "设置 settings 配置"],
      ["view:admin", "管理员", undefined, "视图", "管理员 admin"],
      ["act:new", "新对话", "Ctrl+N", "操作", "新对话 新建任务 new task chat"],
      ["act:toggle-sidebar", "折叠 / 展开侧栏", "Ctrl+B", "操作", "侧栏 sidebar 折叠"],
      ["act:theme", "切到深色主题", undefined, "操作", "主题 theme dark light 切换"],
      ["act:shortcuts", "查看快捷键", "Ctrl+/", "操作", "快捷键 shortcuts help 帮助"],
    ]);
  });

  it.each([
    // stored choice, title, theme set when run
    ["system", "切到深色主题", "theme:dark"],
    ["light", "切到深色主题", "theme:dark"],
    ["dark", "切到浅色主题", "theme:light"],
  ])("theme item for the choice %s offers %s", (themeChoice, title, call) => {
    const { items, actions } = build({ themeChoice });
    const theme = items.find((i) => i.id === "act:theme")!;
    expect(theme.title).toBe(title);
    theme.action();
    expect(actions.calls).toEqual([call]);
  });

  it.each([
    ["view:chat", ["view:chat"]],
    ["view:library", ["view:library"]],
    ["view:settings", ["view:settings"]],
    ["view:admin", ["view:admin"]],
    ["act:new", ["new", "view:chat"]],
    ["act:toggle-sidebar", ["sidebar"]],
    ["act:shortcuts", ["help"]],
    ["conv:c1", ["select:c1", "view:chat"]],
  ])("running %s calls %j", (id, calls) => {
    const { items, actions } = build({ isAdmin: true, conversations: [conv("c1", "一")] });
    items.find((i) => i.id === id)!.action();
    expect(actions.calls).toEqual(calls);
  });

  it.each([
    // workdirPath, hint, icon
    ["/home/u/proj", "proj", "folder"],
    ["/home/u/proj/", "proj", "folder"],
    ["C:\\Users\\u\\proj", "proj", "folder"],
    ["C:\\Users\\u\\proj\\", "proj", "folder"],
    ["C:\\Users\\u\\proj\\/\\", "proj", "folder"],
    ["D:\\work/mixed\\name", "name", "folder"],
    ["proj", "proj", "folder"],
    ["C:\\", "C:", "folder"],
    ["/", undefined, "folder"],
    [null, undefined, "conversation"],
  ])("a conversation in %j shows the hint %j and the %s icon", (workdirPath, hint, icon) => {
    const item = build({ conversations: [conv("x", "题", workdirPath)] }).items.at(-1)!;
    expect(item.hint).toBe(hint);
    expect(item.icon).toBe(icon);
    expect(item.group).toBe("对话");
    expect(item.searchText).toBe("题 " + (workdirPath ?? ""));
  });

  it("gives an untitled conversation the title (无标题) but searches its raw title", () => {
    const item = build({ conversations: [conv("x", "", "/p/q")] }).items.at(-1)!;
    expect(item.title).toBe("(无标题)");
    expect(item.searchText).toBe(" /p/q");
    expect(workdirBaseName("a/b//")).toBe("b");
  });
});

describe("filterPaletteItems", () => {
  const conversations = [conv("c1", "周报"), conv("c2", "怎么切到深色", "/work/chatbot/"), conv("c3", "Library 调研")];

  it.each([
    ["切到", ["view:chat", "view:library", "act:theme", "conv:c2"]],
    ["chat", ["view:chat", "act:new", "conv:c2"]],
    ["  CHAT ", ["view:chat", "act:new", "conv:c2"]],
    ["library", ["conv:c3", "view:library"]],
    ["chatbot", ["conv:c2"]],
    ["没有这种东西", []],
  ])("the query %j lists %j", (query, expected) => {
    const { items } = build({ conversations });
    expect(ids(filterPaletteItems(items, query))).toEqual(expected);
  });

  it("ranks equal above starts-with above contains, keeping the order among equals", () => {
    const item = (id: string, title: string, searchText = ""): PaletteItem => ({
      id,
      title,
      searchText,
      icon: "chat",
      group: "操作",
      action: () => undefined,
    });
    const items = [item("contains-1", "x ab"), item("starts", "ab", "cd"), item("equal", "ab", ""), item("contains-2", "yab"), item("none", "zz")];
    // "ab" + " " + "" is "ab " and never equals a trimmed query; the whole text does.
    expect(ids(filterPaletteItems(items, "ab"))).toEqual(["starts", "equal", "contains-1", "contains-2"]);
    expect(ids(filterPaletteItems(items, "ab cd"))).toEqual(["starts"]);
    const exact = [item("c", "q ab cd"), item("s", "ab cd", "x"), item("e", "ab", "cd")];
    expect(ids(filterPaletteItems(exact, "AB CD"))).toEqual(["e", "s", "c"]);
  });

  it("lists at most 50: with an empty query the commands and the first conversations", () => {
    const many = Array.from({ length: 60 }, (_, i) => conv(`n${i}`, `对话 ${i}`));
    const plain = filterPaletteItems(build({ conversations: many }).items, "   ");
    expect(plain).toHaveLength(50);
    expect(ids(plain).slice(0, 7)).toEqual(COMMANDS);
    expect(plain.at(-1)!.id).toBe("conv:n42");
    const admin = filterPaletteItems(build({ conversations: many, isAdmin: true }).items, "");
    expect(admin.at(-1)!.id).toBe("conv:n41");
    expect(filterPaletteItems(build({ conversations: many }).items, "对话")).toHaveLength(50);
  });
});
