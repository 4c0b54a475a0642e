// Application-wide keyboard shortcuts, the list shown in their help dialog, and
// the two window events through which any part of the page asks the frame for the
// shortcut help or the command palette.
import { useEffect, useRef } from "react";

export const SHORTCUT_HELP_EVENT = "kelvro:show-shortcut-help";
export const COMMAND_PALETTE_EVENT = "kelvro:show-command-palette";

function dispatch(name: string): void {
  window.dispatchEvent(new Event(name));
}

function listen(name: string, listener: () => void): () => void {
  const handler = () => listener();
  window.addEventListener(name, handler);
  return () => window.removeEventListener(name, handler);
}

/** Asks the frame to show the shortcut help. */
export function requestShortcutHelp(): void {
  dispatch(SHORTCUT_HELP_EVENT);
}

export function onShortcutHelpRequest(listener: () => void): () => void {
  return listen(SHORTCUT_HELP_EVENT, listener);
}

/** Asks the frame to show the command palette. */
export function requestCommandPalette(): void {
  dispatch(COMMAND_PALETTE_EVENT);
}

export function onCommandPaletteRequest(listener: () => void): () => void {
  return listen(COMMAND_PALETTE_EVENT, listener);
}

export interface ShortcutEntry {
  readonly keys: string;
  readonly description: string;
}

export interface ShortcutCategory {
  readonly category: string;
  readonly entries: readonly ShortcutEntry[];
}

/** What the help dialog lists, by category. */
export const SHORTCUT_LIST: readonly ShortcutCategory[] = [
  {
    category: "导航",
    entries: [
      { keys: "Ctrl/Cmd+K", description: "打开命令面板" },
      { keys: "Ctrl/Cmd+B", description: "折叠 / 展开侧栏" },
      { keys: "Ctrl/Cmd+Tab", description: "下一条对话" },
      { keys: "Ctrl/Cmd+Shift+Tab", description: "上一条对话" },
    ],
  },
  {
    category: "操作",
    entries: [
      { keys: "Ctrl/Cmd+N", description: "新建任务" },
      { keys: "Esc", description: "关 dialog / 命令面板 / 菜单" },
      { keys: "Ctrl/Cmd+/", description: "显示此快捷键帮助" },
    ],
  },
];

function isEditableElement(el: Element): boolean {
  const tag = el.tagName.toLowerCase();
  if (tag === "input" || tag === "textarea") return true;
  const editable = el.getAttribute("contenteditable");
  if (editable === null) return false;
  const value = editable.toLowerCase();
  return value === "" || value === "true";
}

/**
 * True when `target` is an input field, a text area or an editable element, or
 * lies inside one (text fields keep their own keys and the browser's edit menu).
 */
export function isEditableTarget(target: EventTarget | null | undefined): boolean {
  if (!target || typeof (target as Node).nodeType !== "number") return false;
  const node = target as Node;
  let el: Element | null = node.nodeType === Node.ELEMENT_NODE ? (node as Element) : node.parentElement;
  while (el) {
    if (isEditableElement(el)) return true;
    el = el.parentElement;
  }
  return false;
}

export interface GlobalShortcutActions {
  newTask: () => void;
  nextConv: () => void;
  prevConv: () => void;
  showHelp: () => void;
}

/**
 * One key press against the shortcuts; answers whether it was taken. Only presses
 * with Ctrl or Meta held count, wherever the focus is (the composer included): no
 * text field gives these keys a meaning of its own.
 */
export function handleGlobalShortcut(event: KeyboardEvent, actions: GlobalShortcutActions): boolean {
  if (!event.ctrlKey && !event.metaKey) return false;
  const key = event.key;
  if (key === "Tab") {
    event.preventDefault();
    if (event.shiftKey) actions.prevConv();
    else actions.nextConv();
    return true;
  }
  if ((key === "n" || key === "N") && !event.shiftKey) {
    event.preventDefault();
    actions.newTask();
    return true;
  }
  if (key === "/") {
    event.preventDefault();
    actions.showHelp();
    return true;
  }
  return false;
}

/** Installs the global shortcuts on the window while the calling view is mounted. */
export function useGlobalShortcuts(actions: GlobalShortcutActions): void {
  const ref = useRef(actions);
  ref.current = actions;
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      handleGlobalShortcut(event, ref.current);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
