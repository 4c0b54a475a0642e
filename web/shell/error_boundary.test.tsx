import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

const h = vi.hoisted((): { fail: unknown } => ({ fail: null }));

// The root view stands in for any view that throws while drawing (an options dialog
// fed a manifest it cannot draw, say).
vi.mock("./app_shell", () => ({
  AppShell: () => {
    if (h.fail !== null) throw h.fail;
    return <p>主界面</p>;
  },
}));

const { startFrontEnd } = await import("./start");
const { AppErrorBoundary } = await import("./error_boundary");

afterEach(() => {
  document.body.innerHTML = "";
  h.fail = null;
});

function mount() {
  const container = document.createElement("div");
  document.body.append(container);
  const root = startFrontEnd(container, { showWindow: () => Promise.resolve(), nextFrame: () => undefined });
  return { container, root };
}

describe("a fault while drawing", () => {
  it("shows a screen with the error, a copy of it and a retry instead of a blank window", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const writeText = vi.fn((_text: string) => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    try {
      h.fail = new TypeError("option.default.trim is not a function");
      const { container, root } = mount();
      const screenEl = within(container).getByTestId("fault-screen");
      expect(screenEl.textContent).toContain("界面出错了");
      expect(within(screenEl).getByTestId("fault-message").textContent).toBe("option.default.trim is not a function");
      // The window stays closable: the screen has its own bar with the window buttons.
      expect(within(screenEl).getByRole("button", { name: "关闭" })).toBeTruthy();

      await act(async () => fireEvent.click(screen.getByRole("button", { name: "复制错误信息" })));
      expect(writeText).toHaveBeenCalledTimes(1);
      expect(writeText.mock.calls[0]![0]).toContain("TypeError: option.default.trim is not a function");
      expect(screenEl.textContent).toContain("已复制到剪贴板");

      h.fail = null;
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "重试" })));
      expect(container.textContent).toBe("主界面");
      expect(logged.mock.calls.some((c) => c[0] === "[shell] 界面渲染失败:")).toBe(true);
      root.unmount();
    } finally {
      logged.mockRestore();
    }
  });
});

it("reloads the front end from its reload button", () => {
  const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
  const reload = vi.fn();
  const Broken = () => {
    throw new Error("boom");
  };
  try {
    render(
      <AppErrorBoundary reload={reload}>
        <Broken />
      </AppErrorBoundary>,
    );
    fireEvent.click(screen.getByRole("button", { name: "重新加载" }));
    expect(reload).toHaveBeenCalledTimes(1);
  } finally {
    logged.mockRestore();
    cleanup();
  }
});
