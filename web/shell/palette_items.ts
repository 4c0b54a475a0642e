// The command palette's items and its filter, kept free of the view so that the
// order, the texts and the scoring can be checked on their own.
import type { ShellView } from "./shell_store";

export type PaletteGroup = "视图" | "操作" | "对话";

/** Which icon the palette draws for an item. */
export type PaletteIcon =
  | "chat"
  | "library"
  | "settings"
  | "admin"
  | "new"
  | "sidebar"
  | "theme-light"
  | "theme-dark"
  | "shortcuts"
  | "folder"
  | "conversation";

export interface PaletteItem {
  readonly id: string;
  readonly title: string;
  readonly hint?: string;
  readonly icon: PaletteIcon;
  readonly group: PaletteGroup;
  readonly searchText: string;
  readonly action: () => void;
}

export interface PaletteActions {
  setView: (view: ShellView) => void;
  startNewConversation: () => void;
  toggleSidebar: () => void;
  setTheme: (choice: "light" | "dark") => void;
  requestShortcutHelp: () => void;
  selectConversation: (id: string) => void;
}

export interface PaletteConversation {
  readonly id: string;
  readonly title: string;
  readonly workdirPath: string | null;
}

export interface PaletteSource {
  conversations: readonly PaletteConversation[];
  isAdmin: boolean;
  /** The stored theme choice ("system", "light" or "dark"). */
  themeChoice: string;
  actions: PaletteActions;
}

/** The most items the palette lists at once. */
export const PALETTE_LIMIT = 50;

/** The folder's own name: trailing "/" and "\" dropped, then what follows the last separator. */
export function workdirBaseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return trimmed.slice(cut + 1);
}

/** Every item of the palette, in its fixed order: views, actions, then the conversations. */
export function buildPaletteItems({ conversations, isAdmin, themeChoice, actions }: PaletteSource): PaletteItem[] {
  const items: PaletteItem[] = [
    { id: "view:chat", title: "切到聊天", icon: "chat", group: "视图", searchText: "聊天 chat 对话", action: () => actions.setView("chat") },
    {
      id: "view:library",
      title: "切到资料库",
      icon: "library",
      group: "视图",
      searchText: "资料库 library",
      action: () => actions.setView("library"),
    },
    {
      id: "view:settings",
      title: "打开设置",
      icon: "settings",
      group: "视图",
      searchText: "设置 settings 配置",
      action: () => actions.setView("settings"),
    },
  ];
  if (isAdmin) {
    items.push({ id: "view:admin", title: "管理员", icon: "admin", group: "视图", searchText: "管理员 admin", action: () => actions.setView("admin") });
  }
  const toLight = themeChoice === "dark";
  items.push(
    {
      id: "act:new",
      title: "新对话",
      hint: "Ctrl+N",
      icon: "new",
      group: "操作",
      searchText: "新对话 新建任务 new task chat",
      action: () => {
        actions.startNewConversation();
        actions.setView("chat");
      },
    },
    {
      id: "act:toggle-sidebar",
      title: "折叠 / 展开侧栏",
      hint: "Ctrl+B",
      icon: "sidebar",
      group: "操作",
      searchText: "侧栏 sidebar 折叠",
      action: () => actions.toggleSidebar(),
    },
    {
      id: "act:theme",
      title: toLight ? "切到浅色主题" : "切到深色主题",
      icon: toLight ? "theme-light" : "theme-dark",
      group: "操作",
      searchText: "主题 theme dark light 切换",
      action: () => actions.setTheme(toLight ? "light" : "dark"),
    },
    {
      id: "act:shortcuts",
      title: "查看快捷键",
      hint: "Ctrl+/",
      icon: "shortcuts",
      group: "操作",
      searchText: "快捷键 shortcuts help 帮助",
      action: () => actions.requestShortcutHelp(),
    },
  );
  for (const conv of conversations) {
    const base = conv.workdirPath ? workdirBaseName(conv.workdirPath) : "";
    items.push({
      id: "conv:" + conv.id,
      title: conv.title || "(无标题)",
      ...(base ? { hint: base } : {}),
      icon: conv.workdirPath ? "folder" : "conversation",
      group: "对话",
      searchText: conv.title + " " + (conv.workdirPath ?? ""),
      action: () => {
        actions.selectConversation(conv.id);
        actions.setView("chat");
      },
    });
  }
  return items;
}

function score(item: PaletteItem, query: string): number {
  const text = (item.title + " " + item.searchText).toLowerCase();
  if (text === query) return 3;
  if (text.startsWith(query)) return 2;
  if (text.includes(query)) return 1;
  return 0;
}

/**
 * The items matching `query` (trimmed, case ignored), best first, at most 50;
 * equal scores keep the items' order. An empty query lists the first 50 as they are.
 */
export function filterPaletteItems(items: readonly PaletteItem[], query: string): PaletteItem[] {
  const q = query.trim().toLowerCase();
  if (q === "") return items.slice(0, PALETTE_LIMIT);
  return items
    .map((item, index) => ({ item, index, score: score(item, q) }))
    .filter((entry) => entry.score > 0)
    .sort((a, b) => b.score - a.score || a.index - b.index)
    .slice(0, PALETTE_LIMIT)
    .map((entry) => entry.item);
}
