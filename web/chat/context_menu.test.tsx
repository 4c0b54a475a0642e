import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Trash2 } from "lucide-react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ContextMenu, placeContextMenu, useContextMenu, type ContextMenuItem } from "./context_menu";

describe("placeContextMenu", () => {
  const viewport = { width: 1280, height: 800 };
  const menu = { width: 180, height: 200 };
  it.each<[string, { x: number; y: number }, "down" | "up", { x: number; y: number }]>([
    ["fits as asked", { x: 100, y: 100 }, "down", { x: 100, y: 100 }],
    ["near the bottom-right corner: moved inside with the margin", { x: 1270, y: 790 }, "down", { x: 1092, y: 590 }],
    ["exactly at the bottom margin stays", { x: 0, y: 592 }, "down", { x: 8, y: 592 }],
    ["one pixel past the bottom margin flips above", { x: 50, y: 593 }, "down", { x: 50, y: 393 }],
    ["up: its bottom at the point", { x: 50, y: 500 }, "up", { x: 50, y: 300 }],
    ["up past the top goes below the point", { x: 50, y: 150 }, "up", { x: 50, y: 158 }],
    ["left of the window is raised to the margin", { x: -20, y: -5 }, "down", { x: 8, y: 8 }],
  ])("%s", (_name, requested, placement, expected) => {
    expect(placeContextMenu(requested, placement, menu, viewport)).toEqual(expected);
  });

  it("keeps a menu in a bottom-right corner fully inside the window", () => {
    for (const [x, y] of [
      [1279, 799],
      [1200, 700],
      [1100, 610],
    ] as const) {
      const p = placeContextMenu({ x, y }, "down", menu, viewport);
      expect(p.x + menu.width).toBeLessThanOrEqual(viewport.width - 8);
      // Flipped above the pointer: its bottom is the pointer, inside the window.
      expect(p.y + menu.height).toBe(y);
      expect(Math.min(p.x, p.y)).toBeGreaterThanOrEqual(8);
    }
    // Taller than the room on either side: held at the top margin.
    expect(placeContextMenu({ x: 50, y: 150 }, "down", { width: 180, height: 700 }, viewport)).toEqual({ x: 50, y: 8 });
  });
});

describe("ContextMenu", () => {
  afterEach(cleanup);

  function Harness({ items, onParentClick }: { items: ContextMenuItem[]; onParentClick?: () => void }) {
    const menu = useContextMenu();
    return (
      <div onClick={onParentClick} onContextMenu={onParentClick}>
        <div data-testid="target" onContextMenu={menu.openAtPointer} />
        <button type="button" data-testid="down" onClick={(e) => menu.openAnchored(e.currentTarget)} />
        <button type="button" data-testid="up" onClick={(e) => menu.openAnchored(e.currentTarget, "up")} />
        <span data-testid="outside">outside</span>
        <ContextMenu state={menu.state} onClose={menu.close} items={items} />
      </div>
    );
  }

  const menuBox = () => screen.getByTestId("context-menu");

  it("opens at the pointer, stopping the event, and draws items, danger and separator above everything", () => {
    const parent = vi.fn();
    render(
      <Harness
        onParentClick={parent}
        items={[{ label: "重命名", onClick: () => undefined }, { kind: "separator" }, { icon: Trash2, label: "删除", danger: true, onClick: () => undefined }]}
      />,
    );
    expect(screen.queryByTestId("context-menu")).toBeNull();
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 40, clientY: 60 });
    act(() => {
      screen.getByTestId("target").dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(parent).not.toHaveBeenCalled();
    expect(menuBox().style).toMatchObject({ left: "40px", top: "60px", width: "180px", zIndex: "9000", position: "fixed" });
    expect(screen.getAllByRole("menuitem").map((b) => b.textContent)).toEqual(["重命名", "删除"]);
    expect(screen.getAllByRole("separator")).toHaveLength(1);
    expect(screen.getByText("删除").closest("button")!.className).toContain("text-destructive");
  });

  it.each<["down" | "up", string]>([
    ["down", "124px"],
    ["up", "96px"],
  ])("opens anchored %s at the element's left edge", (placement, top) => {
    render(<Harness items={[{ label: "a", onClick: () => undefined }]} />);
    const button = screen.getByTestId(placement);
    vi.spyOn(button, "getBoundingClientRect").mockReturnValue(new DOMRect(30, 100, 20, 20));
    fireEvent.click(button);
    // jsdom measures the menu as 0 px high, so "up" ends 4 px above the element.
    expect(menuBox().style.left).toBe("30px");
    expect(menuBox().style.top).toBe(top);
  });

  it("closes on a press outside or Escape, not on a press inside", () => {
    render(<Harness items={[{ label: "a", onClick: () => undefined }]} />);
    fireEvent.contextMenu(screen.getByTestId("target"));
    fireEvent.mouseDown(menuBox());
    expect(screen.queryByTestId("context-menu")).not.toBeNull();
    fireEvent.mouseDown(screen.getByTestId("outside"));
    expect(screen.queryByTestId("context-menu")).toBeNull();
    fireEvent.contextMenu(screen.getByTestId("target"));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByTestId("context-menu")).toBeNull();
  });

  it("an item's click runs it once, closes the menu and does not reach the page; a disabled item does nothing", () => {
    const parent = vi.fn();
    const run = vi.fn();
    const never = vi.fn();
    render(
      <Harness
        onParentClick={parent}
        items={[
          { label: "运行", onClick: run },
          { label: "禁用", disabled: true, onClick: never },
        ]}
      />,
    );
    fireEvent.contextMenu(screen.getByTestId("target"));
    parent.mockClear();
    fireEvent.click(screen.getByText("禁用"));
    expect(never).not.toHaveBeenCalled();
    expect(screen.queryByTestId("context-menu")).not.toBeNull();
    fireEvent.click(screen.getByText("运行"));
    expect(run).toHaveBeenCalledTimes(1);
    expect(parent).not.toHaveBeenCalled();
    expect(screen.queryByTestId("context-menu")).toBeNull();
  });
});

describe("ContextMenu from the keyboard", () => {
  afterEach(cleanup);

  function Harness({ onRename }: { onRename: () => void }) {
    const menu = useContextMenu();
    const items: ContextMenuItem[] = [
      { label: "重命名", onClick: onRename },
      { kind: "separator" },
      { label: "复制", onClick: () => undefined },
      { label: "删除", onClick: () => undefined, danger: true },
    ];
    return (
      <>
        <button type="button" data-testid="opener" onClick={(e) => menu.openAnchored(e.currentTarget)}>
          操作
        </button>
        <button type="button">后面的行</button>
        <ContextMenu state={menu.state} onClose={menu.close} items={items} />
      </>
    );
  }

  const focusedLabel = () => (document.activeElement as HTMLElement | null)?.textContent;

  it("puts the focus on the first entry, moves it with the arrow keys, Home and End, and wraps", async () => {
    render(<Harness onRename={() => undefined} />);
    const opener = screen.getByTestId("opener");
    opener.focus();
    fireEvent.click(opener);
    await vi.waitFor(() => expect(focusedLabel()).toBe("重命名"));
    const press = (key: string) => fireEvent.keyDown(document.activeElement!, { key });
    press("ArrowDown");
    expect(focusedLabel()).toBe("复制");
    press("ArrowDown");
    press("ArrowDown");
    expect(focusedLabel()).toBe("重命名");
    press("ArrowUp");
    expect(focusedLabel()).toBe("删除");
    press("Home");
    expect(focusedLabel()).toBe("重命名");
    press("End");
    expect(focusedLabel()).toBe("删除");
  });

  it.each(["Escape", "Tab"])("%s closes it and gives the focus back to the button that opened it", async (key) => {
    render(<Harness onRename={() => undefined} />);
    const opener = screen.getByTestId("opener");
    opener.focus();
    fireEvent.click(opener);
    await vi.waitFor(() => expect(focusedLabel()).toBe("重命名"));
    fireEvent.keyDown(document.activeElement!, { key });
    expect(screen.queryByTestId("context-menu")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("gives the focus back to its button after an entry is chosen with Enter", async () => {
    const onRename = vi.fn();
    render(<Harness onRename={onRename} />);
    const opener = screen.getByTestId("opener");
    opener.focus();
    fireEvent.click(opener);
    await vi.waitFor(() => expect(focusedLabel()).toBe("重命名"));
    // A button's Enter is its click.
    fireEvent.click(document.activeElement!);
    expect(onRename).toHaveBeenCalledTimes(1);
    expect(screen.queryByTestId("context-menu")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
