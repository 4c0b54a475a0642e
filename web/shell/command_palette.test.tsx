import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeSystemTheme } from "../test/fake_system_theme";
import {
  getConversationState,
  publishConversations,
  resetConversationStoreForTests,
  type ConversationSummary,
} from "../chat/conversation_store";
import { loadConversationStore } from "../chat/frame_registration";
import { CommandPalette } from "./command_palette";
import { getShellState, setView } from "./shell_store";
import { onShortcutHelpRequest } from "./shortcuts";
import { getThemeChoice, initTheme } from "./theme_store";

// One fake for the file: the theme store keeps the first query it made for the page's life.
const system = new FakeSystemTheme();

beforeAll(async () => {
  await loadConversationStore();
});

beforeEach(() => {
  system.install().dark = false;
  localStorage.clear();
  initTheme();
  resetConversationStoreForTests();
  setView("chat");
});

afterEach(() => {
  cleanup();
  document.documentElement.classList.remove("dark");
});

const convs = (n: number): ConversationSummary[] =>
  Array.from({ length: n }, (_, i) => ({
    id: `c${i}`,
    title: `对话 ${i}`,
    createdAt: i,
    updatedAt: i,
    workdirPath: i === 0 ? "D:\\proj\\kelvro\\" : null,
  }));

function Harness({ open, onClose }: { open: boolean; onClose: () => void }) {
  return <CommandPalette open={open} onClose={onClose} />;
}

function openPalette() {
  const onClose = vi.fn();
  const view = render(<Harness open onClose={onClose} />);
  return { onClose, view };
}

const input = () => screen.getByPlaceholderText<HTMLInputElement>("搜对话 / 切视图 / 触发操作…");
const listed = () => [...document.querySelectorAll<HTMLElement>("[data-palette-item]")].map((el) => el.dataset.paletteItem);
const selectedId = () => document.querySelector<HTMLElement>('[data-palette-item][aria-selected="true"]')?.dataset.paletteItem;
const press = (key: string) => fireEvent.keyDown(input(), { key });

describe("CommandPalette", () => {
  it("shows nothing while closed; each opening empties the query, selects the first item and focuses the input", () => {
    const onClose = vi.fn();
    const { rerender } = render(<Harness open={false} onClose={onClose} />);
    expect(screen.queryByTestId("command-palette")).toBeNull();

    rerender(<Harness open onClose={onClose} />);
    expect(document.activeElement).toBe(input());
    fireEvent.change(input(), { target: { value: "资料" } });
    press("ArrowDown");
    expect(listed()).toEqual(["view:library"]);

    rerender(<Harness open={false} onClose={onClose} />);
    rerender(<Harness open onClose={onClose} />);
    expect(input().value).toBe("");
    expect(selectedId()).toBe("view:chat");
    expect(document.activeElement).toBe(input());
  });

  it("keeps Tab in the palette and gives the focus back on close", () => {
    function Page({ open }: { open: boolean }) {
      return (
        <>
          <button type="button">背后</button>
          <CommandPalette open={open} onClose={() => undefined} />
        </>
      );
    }
    const { rerender } = render(<Page open={false} />);
    const behind = screen.getByText("背后");
    behind.focus();
    rerender(<Page open />);
    expect(document.activeElement).toBe(input());
    for (const shiftKey of [false, true]) {
      const tab = new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true });
      input().dispatchEvent(tab);
      expect(tab.defaultPrevented).toBe(true);
      expect(document.activeElement).toBe(input());
    }
    rerender(<Page open={false} />);
    expect(document.activeElement).toBe(behind);
  });

  it("moves the selection with the arrows without leaving the list, suppressing the keys' defaults", () => {
    publishConversations(convs(2));
    openPalette();
    expect(listed()).toEqual([
      "view:chat",
      "view:library",
      "view:settings",
      "act:new",
      "act:toggle-sidebar",
      "act:theme",
      "act:shortcuts",
      "conv:c0",
      "conv:c1",
    ]);
    expect(press("ArrowUp")).toBe(false);
    expect(selectedId()).toBe("view:chat");
    for (let i = 0; i < 12; i++) press("ArrowDown");
    expect(selectedId()).toBe("conv:c1");
    press("ArrowUp");
    expect(selectedId()).toBe("conv:c0");
    // Typing puts the selection back on the first match.
    fireEvent.change(input(), { target: { value: "对话" } });
    expect(selectedId()).toBe(listed()[0]);
  });

  it("runs the selected item on Enter and then closes", () => {
    publishConversations(convs(3));
    const { onClose } = openPalette();
    fireEvent.change(input(), { target: { value: "对话 2" } });
    expect(listed()).toEqual(["conv:c2"]);
    expect(press("Enter")).toBe(false);
    expect(getConversationState().activeId).toBe("c2");
    expect(getShellState().view).toBe("chat");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes on Escape and on the dimmed layer, not on the panel", () => {
    const { onClose } = openPalette();
    fireEvent.mouseDown(input());
    fireEvent.mouseDown(screen.getByRole("dialog"));
    expect(onClose).not.toHaveBeenCalled();
    expect(press("Escape")).toBe(false);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(screen.getByTestId("command-palette"));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("selects what the pointer is on, runs what is clicked, and keeps the focus in the input", () => {
    const { onClose } = openPalette();
    const library = document.querySelector('[data-palette-item="view:library"]')!;
    fireEvent.mouseMove(library);
    expect(selectedId()).toBe("view:library");
    // Pressing the mouse in the list does not move the focus away from the input.
    expect(fireEvent.mouseDown(library)).toBe(false);
    fireEvent.click(library);
    expect(getShellState().view).toBe("library");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("keeps the selected item scrolled into view", () => {
    const scrolled: (string | undefined)[] = [];
    const proto = HTMLElement.prototype as { scrollIntoView?: (arg?: unknown) => void };
    const before = proto.scrollIntoView;
    proto.scrollIntoView = function (this: HTMLElement) {
      scrolled.push(this.dataset.paletteItem);
    };
    try {
      openPalette();
      press("ArrowDown");
      press("ArrowDown");
      expect(scrolled.slice(-1)).toEqual(["view:settings"]);
    } finally {
      proto.scrollIntoView = before;
    }
  });

  it("shows group headings where the group changes, the folder name as hint, and an empty list text", () => {
    publishConversations(convs(2));
    openPalette();
    const list = screen.getByRole("listbox");
    for (const group of ["视图", "操作", "对话"]) expect(within(list).getAllByText(group)).toHaveLength(1);
    expect(within(document.querySelector<HTMLElement>('[data-palette-item="conv:c0"]')!).getByText("kelvro")).toBeTruthy();
    fireEvent.change(input(), { target: { value: "切到" } });
    expect(listed()).toEqual(["view:chat", "view:library", "act:theme"]);
    fireEvent.change(input(), { target: { value: "无此项 qqq" } });
    expect(listed()).toEqual([]);
    expect(screen.getByText("没找到匹配项")).toBeTruthy();
    // Enter with nothing listed runs nothing and keeps the palette open.
    press("Enter");
    expect(screen.getByTestId("command-palette")).toBeTruthy();
  });

  it.each([false, true])("offers the dark theme for the choice system while the system is dark=%s, and follows the choice", (dark) => {
    system.dark = dark;
    initTheme();
    const { onClose, view } = openPalette();
    const theme = () => document.querySelector<HTMLElement>('[data-palette-item="act:theme"]')!;
    expect(theme().textContent).toContain("切到深色主题");
    fireEvent.click(theme());
    expect(getThemeChoice()).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    view.rerender(<Harness open={false} onClose={onClose} />);
    view.rerender(<Harness open onClose={onClose} />);
    expect(theme().textContent).toContain("切到浅色主题");
  });

  it("asks for the shortcut help and toggles the sidebar through their items", () => {
    const help = vi.fn();
    const off = onShortcutHelpRequest(help);
    const collapsed = getShellState().sidebarCollapsed;
    openPalette();
    fireEvent.change(input(), { target: { value: "快捷键" } });
    press("Enter");
    expect(help).toHaveBeenCalledTimes(1);
    off();
    cleanup();
    openPalette();
    fireEvent.change(input(), { target: { value: "sidebar" } });
    press("Enter");
    expect(getShellState().sidebarCollapsed).toBe(!collapsed);
  });

  it("follows the conversation list while open", () => {
    openPalette();
    expect(listed()).not.toContain("conv:c0");
    act(() => publishConversations(convs(1)));
    expect(listed()).toContain("conv:c0");
  });
});
