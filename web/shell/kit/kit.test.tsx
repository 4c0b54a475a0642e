import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Button, Dialog, DialogFooter } from "./dialog";
import { dismissToast, getToasts, subscribeToasts, toast } from "./toast";
import { ToastViewport, toastOffsets } from "./toast_viewport";

function clearToasts() {
  for (const t of getToasts()) dismissToast(t.id);
}

describe("toasts", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    clearToasts();
  });
  afterEach(() => {
    cleanup();
    clearToasts();
    vi.useRealTimers();
  });

  it("stacks newest on top and removes each after its own duration", () => {
    render(<ToastViewport />);
    act(() => {
      toast.info("一");
      toast.success("二");
      toast.warning("三");
    });
    const messages = () => screen.queryAllByRole("status").map((el) => el.textContent);
    // Oldest first in the DOM of a column-reverse stack: the newest is drawn on top.
    expect(messages()).toEqual(["一", "二", "三"]);
    expect(screen.getByTestId("toast-viewport").className).toContain("flex-col-reverse");
    act(() => {
      vi.advanceTimersByTime(3000);
    });
    expect(messages()).toEqual(["一", "三"]);
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    expect(messages()).toEqual(["三"]);
    act(() => {
      vi.advanceTimersByTime(2000);
    });
    expect(screen.queryByTestId("toast-viewport")).toBeNull();
  });

  it("keeps an error ten seconds, announced as an alert, and a zero-duration toast until closed", () => {
    render(<ToastViewport />);
    let sticky = 0;
    act(() => {
      toast.error("坏了");
      sticky = toast.info("一直在", { duration: 0 });
    });
    expect(screen.getByRole("alert").textContent).toBe("坏了");
    act(() => {
      vi.advanceTimersByTime(9999);
    });
    expect(screen.queryByRole("alert")).not.toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => {
      vi.advanceTimersByTime(600_000);
    });
    expect(getToasts().map((t) => t.id)).toEqual([sticky]);
    fireEvent.click(screen.getByTitle("关闭"));
    expect(getToasts()).toEqual([]);
  });

  it("closing the middle toast leaves the other two; ids grow and unknown ids notify nobody", () => {
    render(<ToastViewport />);
    let ids: number[] = [];
    act(() => {
      ids = [toast.info("a"), toast.info("b"), toast.info("c")];
    });
    expect(ids[1]).toBe(ids[0]! + 1);
    expect(ids[2]).toBe(ids[1]! + 1);
    const middle = screen.getByText("b").closest("[data-toast-id]")!;
    fireEvent.click(middle.querySelector("button")!);
    expect(screen.queryAllByRole("status").map((el) => el.textContent)).toEqual(["a", "c"]);

    const listener = vi.fn();
    const off = subscribeToasts(listener);
    dismissToast(ids[1]!);
    dismissToast(99999);
    expect(listener).not.toHaveBeenCalled();
    off();
  });
});

describe("Dialog", () => {
  afterEach(cleanup);

  it("stays open on Escape when the parent ignores onClose", () => {
    const onClose = vi.fn();
    render(
      <Dialog open onClose={onClose} title="不可关闭">
        内容
      </Dialog>,
    );
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.mouseDown(screen.getByTestId("dialog-overlay"));
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(screen.getByRole("dialog").textContent).toContain("内容");
  });

  it("is named by its title and described by its description", () => {
    render(
      <>
        <Dialog open onClose={() => {}} title="删除记忆" description="删除后无法恢复">
          正文
        </Dialog>
        <Dialog open onClose={() => {}}>
          无标题
        </Dialog>
      </>,
    );
    const named = screen.getByRole("dialog", { name: "删除记忆" });
    expect(named.getAttribute("aria-describedby")).toBe(screen.getByText("删除后无法恢复").id);
    const untitled = screen.getAllByRole("dialog").find((d) => d !== named)!;
    expect(untitled.hasAttribute("aria-labelledby")).toBe(false);
    expect(untitled.hasAttribute("aria-describedby")).toBe(false);
  });

  it("closes when the parent sets open to false", () => {
    function Parent() {
      const [open, setOpen] = useState(true);
      return (
        <Dialog open={open} onClose={() => setOpen(false)} title="标题" description="说明">
          <DialogFooter>
            <Button onClick={() => setOpen(false)}>取消</Button>
          </DialogFooter>
        </Dialog>
      );
    }
    render(<Parent />);
    expect(screen.getByText("说明")).toBeTruthy();
    fireEvent.click(screen.getByTitle("关闭"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a click inside the panel does not close, a disabled button ignores clicks", () => {
    const onClose = vi.fn();
    const onClick = vi.fn();
    render(
      <Dialog open onClose={onClose} width="full">
        <Button disabled onClick={onClick}>
          确定
        </Button>
      </Dialog>,
    );
    fireEvent.mouseDown(screen.getByRole("dialog"));
    fireEvent.click(screen.getByText("确定"));
    expect(onClose).not.toHaveBeenCalled();
    expect(onClick).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog").className).toContain("w-[calc(100vw-2rem)] h-[calc(100vh-2rem)]");
  });
  it("keeps Tab inside the panel", () => {
    render(
      <>
        <button type="button">背后</button>
        <Dialog open onClose={() => undefined} title="T">
          <Button>甲</Button>
        </Dialog>
      </>,
    );
    const close = screen.getByTitle("关闭");
    const inner = screen.getByText("甲");
    inner.focus();
    fireEvent.keyDown(document, { key: "Tab" });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(document, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(inner);
  });

  it("a dialog over a dialog owns Tab and Escape; each close gives the focus back where it was", () => {
    function Nested() {
      const [outer, setOuter] = useState(false);
      const [inner, setInner] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOuter(true)}>
            打开
          </button>
          <Dialog open={outer} onClose={() => setOuter(false)} title="外层">
            <Button onClick={() => setInner(true)}>再开</Button>
            <Dialog open={inner} onClose={() => setInner(false)} title="内层" showCloseButton={false}>
              <Button>甲</Button>
              <Button>乙</Button>
            </Dialog>
          </Dialog>
        </>
      );
    }
    render(<Nested />);
    const opener = screen.getByText("打开");
    opener.focus();
    fireEvent.click(opener);
    const again = screen.getByText("再开");
    again.focus();
    fireEvent.click(again);
    const [a, b] = [screen.getByText("甲"), screen.getByText("乙")];
    b.focus();
    fireEvent.keyDown(document, { key: "Tab" });
    expect(document.activeElement).toBe(a); // not the outer dialog's first control
    fireEvent.keyDown(document, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(b);

    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByText("内层")).toBeNull();
    expect(screen.getByText("外层")).toBeTruthy();
    expect(document.activeElement).toBe(again);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByText("外层")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

describe("the page behind a modal dialog", () => {
  afterEach(cleanup);

  it("is inert while the dialog is open, and usable again after it closes", () => {
    function Page() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            后面的按钮
          </button>
          <Dialog open={open} onClose={() => setOpen(false)} title="前面">
            <Button>里面</Button>
          </Dialog>
        </>
      );
    }
    const { container } = render(<Page />);
    const behind = screen.getByText("后面的按钮");
    fireEvent.click(behind);
    expect(container.hasAttribute("inert")).toBe(true);
    expect(screen.getByRole("dialog").closest("[inert]")).toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(container.hasAttribute("inert")).toBe(false);
  });

  it("gives the focus back to the control it was opened from even when the focus had fallen to the page", () => {
    function Page() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            打开
          </button>
          <Dialog open={open} onClose={() => setOpen(false)} title="对话框" />
        </>
      );
    }
    render(<Page />);
    const opener = screen.getByText("打开");
    opener.focus();
    // As when the menu entry that opens a dialog goes away with its menu: the focus falls to the page.
    opener.blur();
    expect(document.activeElement).toBe(document.body);
    fireEvent.click(opener);
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

describe("where the toasts stand", () => {
  const rect = (left: number, top: number, width: number, height: number) => ({ left, top, width, height, right: left + width, bottom: top + height }) as DOMRect;
  const viewport = { width: 1280, height: 800 };
  it.each<[string, DOMRect[], DOMRect[], { right: number; bottom: number }]>([
    ["nothing to avoid: the corner, 1 rem in", [], [], { right: 16, bottom: 16 }],
    ["above the composer, 8 px clear of it", [rect(330, 640, 880, 150)], [], { right: 16, bottom: 168 }],
    ["left of the jump strip", [], [rect(1246, 200, 34, 400)], { right: 42, bottom: 16 }],
    ["an element that is not drawn counts for nothing", [rect(0, 0, 0, 0)], [rect(0, 0, 0, 0)], { right: 16, bottom: 16 }],
    ["a composer reaching above the middle leaves the corner", [rect(330, 300, 880, 490)], [], { right: 16, bottom: 16 }],
  ])("%s", (_name, below, right, expected) => {
    expect(toastOffsets(below, right, viewport)).toEqual(expected);
  });
});
