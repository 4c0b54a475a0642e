import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DONE_CLOSE_MS, PipInstallApproval } from "./pip_install_approval";
import { requestPipInstallApproval } from "./pip_install_requests";

function publish() {
  let onLog: ((lines: readonly string[]) => void) | null = null;
  const request = {
    toolName: "docx_get_outline",
    summary: "python-docx",
    approve: vi.fn(),
    cancel: vi.fn(),
    subscribeLog: vi.fn((cb: (lines: readonly string[]) => void) => {
      onLog = cb;
      return () => (onLog = null);
    }),
  };
  act(() => requestPipInstallApproval(request));
  return { request, log: (lines: string[]) => act(() => onLog?.(lines)), subscribed: () => onLog !== null };
}

const dialog = () => screen.queryByRole("dialog");
const AWAITING = "工具 docx_get_outline 需要这些包才能跑(走内嵌 uv pip + 清华源镜像,装到隔离的 user 目录)";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("PipInstallApproval", () => {
  it("asks, installs with its log, and closes 1.5 s after the closing line", () => {
    render(<PipInstallApproval />);
    expect(dialog()).toBeNull();
    const { request, log, subscribed } = publish();
    expect(screen.getByText("AI 想自动装 Python 包")).toBeTruthy();
    expect(screen.getByText(AWAITING)).toBeTruthy();
    expect(screen.getByText("python-docx")).toBeTruthy();
    expect(screen.getByRole("button", { name: "关闭" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "同意装包" }));
    expect(request.approve).toHaveBeenCalledTimes(1);
    expect(screen.getByText("正在装包,这通常 5-30 秒。完成后自动重试工具调用。")).toBeTruthy();
    expect(screen.getByTestId("pip-install-log").textContent).toBe("(暂无输出)");
    expect(screen.queryByRole("button", { name: "关闭" })).toBeNull();
    // Escape does nothing while installing.
    fireEvent.keyDown(document, { key: "Escape" });
    expect(request.cancel).not.toHaveBeenCalled();

    log(["Resolved 1 package", "✅ 装好了"]);
    expect(screen.getByTestId("pip-install-log").textContent).toBe("Resolved 1 package\n✅ 装好了");
    expect(screen.getByText("装包完成。")).toBeTruthy();
    act(() => {
      vi.advanceTimersByTime(DONE_CLOSE_MS - 1);
    });
    expect(dialog()).toBeTruthy();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(dialog()).toBeNull();
    expect(subscribed()).toBe(false);
    expect(request.cancel).not.toHaveBeenCalled();
  });

  it("cancel, or closing while it asks, calls cancel and closes", () => {
    render(<PipInstallApproval />);
    const first = publish();
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(first.request.cancel).toHaveBeenCalledTimes(1);
    expect(dialog()).toBeNull();

    const second = publish();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(second.request.cancel).toHaveBeenCalledTimes(1);
    expect(second.request.approve).not.toHaveBeenCalled();
    expect(dialog()).toBeNull();
  });
});
