import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ShortcutHelp } from "./shortcut_help";
import {
  isEditableTarget,
  onCommandPaletteRequest,
  onShortcutHelpRequest,
  requestCommandPalette,
  requestShortcutHelp,
  useGlobalShortcuts,
  type GlobalShortcutActions,
} from "./shortcuts";

afterEach(cleanup);

function Harness({ actions }: { actions: GlobalShortcutActions }) {
  useGlobalShortcuts(actions);
  return (
    <div>
      <input data-testid="input" />
      <textarea data-testid="textarea" />
      <div data-testid="editable" contentEditable suppressContentEditableWarning>
        <span data-testid="inside-editable">字</span>
      </div>
      <div data-testid="plain">普通</div>
    </div>
  );
}

function mount() {
  const calls: string[] = [];
  const actions: GlobalShortcutActions = {
    newTask: () => calls.push("newTask"),
    nextConv: () => calls.push("nextConv"),
    prevConv: () => calls.push("prevConv"),
    showHelp: () => calls.push("showHelp"),
  };
  const view = render(<Harness actions={actions} />);
  return { calls, view };
}

type Target = "body" | "input" | "textarea" | "editable" | "inside-editable" | "plain";

describe("useGlobalShortcuts", () => {
  it.each<[string, Target, KeyboardEventInit, string[]]>([
    ["Ctrl+N on the page", "body", { key: "n", ctrlKey: true }, ["newTask"]],
    ["Ctrl+N with Caps Lock", "plain", { key: "N", ctrlKey: true }, ["newTask"]],
    ["Cmd+N like Ctrl+N", "body", { key: "n", metaKey: true }, ["newTask"]],
    ["Ctrl+N inside an input", "input", { key: "n", ctrlKey: true }, ["newTask"]],
    ["Ctrl+N inside a text area", "textarea", { key: "n", ctrlKey: true }, ["newTask"]],
    ["Ctrl+N inside an editable element (the composer)", "inside-editable", { key: "n", ctrlKey: true }, ["newTask"]],
    ["Ctrl+Shift+N", "body", { key: "N", ctrlKey: true, shiftKey: true }, []],
    ["N alone", "body", { key: "n" }, []],
    ["Ctrl+/ on the page", "plain", { key: "/", ctrlKey: true }, ["showHelp"]],
    ["Cmd+/ on the page", "body", { key: "/", metaKey: true }, ["showHelp"]],
    ["Ctrl+/ inside an input", "input", { key: "/", ctrlKey: true }, ["showHelp"]],
    ["Ctrl+/ inside an editable element (the composer)", "editable", { key: "/", ctrlKey: true }, ["showHelp"]],
    ["Ctrl+Tab inside an input", "input", { key: "Tab", ctrlKey: true }, ["nextConv"]],
    ["Ctrl+Shift+Tab inside a text area", "textarea", { key: "Tab", ctrlKey: true, shiftKey: true }, ["prevConv"]],
    ["Cmd+Tab on the page", "body", { key: "Tab", metaKey: true }, ["nextConv"]],
    ["Tab alone", "body", { key: "Tab" }, []],
    ["Ctrl+K (the frame's own)", "body", { key: "k", ctrlKey: true }, []],
  ])("%s", (_name, target, init, expected) => {
    const { calls } = mount();
    const el = target === "body" ? document.body : screen.getByTestId(target);
    const notPrevented = fireEvent.keyDown(el, init);
    expect(calls).toEqual(expected);
    // A shortcut that is taken suppresses the browser's own action; others keep it.
    expect(notPrevented).toBe(expected.length === 0);
  });

  it("uses the latest actions and stops when unmounted", () => {
    const first = vi.fn();
    const second = vi.fn();
    const noop = () => undefined;
    const { rerender, unmount } = render(<Harness actions={{ newTask: first, nextConv: noop, prevConv: noop, showHelp: noop }} />);
    rerender(<Harness actions={{ newTask: second, nextConv: noop, prevConv: noop, showHelp: noop }} />);
    fireEvent.keyDown(document.body, { key: "n", ctrlKey: true });
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    unmount();
    fireEvent.keyDown(document.body, { key: "n", ctrlKey: true });
    expect(second).toHaveBeenCalledTimes(1);
  });
});

describe("isEditableTarget", () => {
  function make(html: string): HTMLElement {
    const host = document.createElement("div");
    host.innerHTML = html;
    document.body.append(host);
    return host;
  }
  afterEach(() => {
    document.body.innerHTML = "";
  });

  it.each([
    ["<input id=t>", true],
    ['<input id=t type="checkbox">', true],
    ["<textarea id=t></textarea>", true],
    ['<div id=t contenteditable=""></div>', true],
    ['<div id=t contenteditable="true"></div>', true],
    ['<div id=t contenteditable="TRUE"></div>', true],
    ['<div contenteditable="true"><p><b id=t>x</b></p></div>', true],
    ['<div id=t contenteditable="false"></div>', false],
    ["<div><button id=t>b</button></div>", false],
    ["<p id=t>text</p>", false],
  ])("%s → %s", (html, expected) => {
    const host = make(html);
    expect(isEditableTarget(host.querySelector("#t"))).toBe(expected);
  });

  it("takes a text node by its parent and refuses non-elements", () => {
    const host = make('<div contenteditable="true">文字</div>');
    expect(isEditableTarget(host.firstChild!.firstChild)).toBe(true);
    expect(isEditableTarget(window)).toBe(false);
    expect(isEditableTarget(document)).toBe(false);
    expect(isEditableTarget(null)).toBe(false);
  });
});

describe("window requests", () => {
  it.each([
    ["shortcut help", "kelvro:show-shortcut-help", requestShortcutHelp, onShortcutHelpRequest],
    ["command palette", "kelvro:show-command-palette", requestCommandPalette, onCommandPaletteRequest],
  ] as const)("%s travels as %s until unsubscribed", (_name, eventName, request, subscribe) => {
    const listener = vi.fn();
    const seen = vi.fn();
    window.addEventListener(eventName, seen);
    const off = subscribe(listener);
    request();
    expect(listener).toHaveBeenCalledTimes(1);
    expect(seen).toHaveBeenCalledTimes(1);
    off();
    request();
    expect(listener).toHaveBeenCalledTimes(1);
    window.removeEventListener(eventName, seen);
  });
});

describe("ShortcutHelp", () => {
  it("lists both categories, each binding with its key cap, and closes on Escape", () => {
    const onClose = vi.fn();
    const { rerender } = render(<ShortcutHelp open={false} onClose={onClose} />);
    expect(screen.queryByRole("dialog")).toBeNull();
    rerender(<ShortcutHelp open onClose={onClose} />);
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("快捷键")).toBeTruthy();
    expect(within(dialog).getByText("所有支持的全局快捷键。Mac 上 Cmd = Ctrl，Win/Linux 上 Ctrl = Ctrl。")).toBeTruthy();
    const rows = (category: string) =>
      within(screen.getByRole("region", { name: category }))
        .getAllByRole("listitem")
        .map((li) => [li.querySelector("span")!.textContent, li.querySelector("kbd")!.textContent]);
    expect(rows("导航")).toEqual([
      ["打开命令面板", "Ctrl/Cmd+K"],
      ["折叠 / 展开侧栏", "Ctrl/Cmd+B"],
      ["下一条对话", "Ctrl/Cmd+Tab"],
      ["上一条对话", "Ctrl/Cmd+Shift+Tab"],
    ]);
    expect(rows("操作")).toEqual([
      ["新建任务", "Ctrl/Cmd+N"],
      ["关 dialog / 命令面板 / 菜单", "Esc"],
      ["显示此快捷键帮助", "Ctrl/Cmd+/"],
    ]);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
