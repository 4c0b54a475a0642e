import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { QuotaInfo } from "../api/quota";
import { QuotaSignal } from "../api/quota";
import { getShellState, setView } from "../shell_store";
import { QuotaDialog } from "./quota_dialog";
import { formatResetTime } from "./time_texts";

afterEach(() => {
  cleanup();
  setView("chat");
});

function mount() {
  const signal = new QuotaSignal();
  const subscribe = (listener: (info: QuotaInfo) => void) => signal.subscribe(listener);
  render(<QuotaDialog subscribe={subscribe} />);
  return (data: Record<string, unknown>, message?: string) => act(() => signal.notify({ message, data }));
}

const row = (label: string) => screen.getByText(label).parentElement!;

describe("QuotaDialog", () => {
  it("shows the values of a 402 reply, with their reset times", () => {
    const refuse = mount();
    expect(screen.queryByText("算力余量不足")).toBeNull();
    refuse({ window5hRemaining: 0, window7dRemaining: 12000, tokenPackBalance: 1234567, window5hResetsAt: "2026-01-01T12:00:00Z" }, "算力不足");
    expect(screen.getByText("算力余量不足")).toBeTruthy();
    expect(screen.getByText("算力不足")).toBeTruthy();
    expect(row("5 小时窗口剩余").textContent).toContain("0");
    expect(row("5 小时窗口剩余").textContent).toContain(`重置于 ${formatResetTime("2026-01-01T12:00:00Z")}`);
    expect(row("7 日窗口剩余").textContent).toContain("12,000");
    expect(row("7 日窗口剩余").textContent).not.toContain("重置于");
    expect(row("算力包余额").textContent).toContain("1,234,567");
  });

  it("shows the second of two replies, and nothing after closing until the next", () => {
    const refuse = mount();
    refuse({ window7dRemaining: 111 });
    refuse({ window7dRemaining: 222 });
    expect(screen.getAllByText("算力余量不足")).toHaveLength(1);
    expect(row("7 日窗口剩余").textContent).toContain("222");
    expect(screen.getByText("本次请求超出当前可用算力配额。换个时间再来,或查看是否需要升级套餐。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "知道了" }));
    expect(screen.queryByText("算力余量不足")).toBeNull();
    refuse({ window7dRemaining: 333 });
    expect(row("7 日窗口剩余").textContent).toContain("333");
    // The dialog's own close control is 知道了 too.
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(screen.queryByText("算力余量不足")).toBeNull();
  });

  it("去看套餐 opens the settings page and closes", () => {
    const refuse = mount();
    refuse({});
    fireEvent.click(screen.getByRole("button", { name: "去看套餐" }));
    expect(getShellState().view).toBe("settings");
    expect(screen.queryByText("算力余量不足")).toBeNull();
  });
});
