import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { UpdateDialog } from "./update_dialog";
import { getUpdateState, setUpdateDepsForTests, setUpdateStateForTests, type UpdateState } from "./update_state";

afterEach(() => {
  cleanup();
  setUpdateDepsForTests(null);
});

function show(state: UpdateState, onOpenChange = vi.fn()) {
  act(() => setUpdateStateForTests(state));
  render(<UpdateDialog open onOpenChange={onOpenChange} />);
  return onOpenChange;
}

const buttons = () =>
  within(screen.getByRole("dialog"))
    .queryAllByRole("button")
    .map((b) => (b.textContent === "" ? b.getAttribute("aria-label") : b.textContent)?.trim());

const base = { version: "0.2.0", notes: "", force: false };

describe("the update dialog", () => {
  it.each<[UpdateState, string, string | null, (string | undefined)[]]>([
    [{ status: "available", ...base, channel: "stable" }, "发现新版本 v0.2.0", "v0.2.0", ["关闭", "稍后", "立即更新"]],
    [{ status: "available", ...base, force: true, channel: "stable" }, "需要更新才能继续使用", "当前版本过低，需要更新到 v0.2.0 才能继续使用。", ["立即更新"]],
    [{ status: "downloading", ...base, progress: 42 }, "正在下载 v0.2.0…", "42%", ["下载中…"]],
    [{ status: "downloading", ...base, force: true, progress: 0 }, "正在下载 v0.2.0…", "正在下载更新…", ["请等待下载完成"]],
    [{ status: "ready_to_install", version: "0.2.0", force: false }, "v0.2.0 已准备就绪", "下载完成，重启后自动安装。", ["下次启动时安装", "立即重启安装"]],
    [{ status: "ready_to_install", version: "0.2.0", force: true }, "v0.2.0 已准备就绪", "下载完成，重启后自动安装。", ["立即重启安装"]],
    [{ status: "installing", version: "0.2.0", force: false }, "正在安装 v0.2.0…", "正在安装并准备重启,请勿关闭窗口…", ["安装中…"]],
    [{ status: "download_failed", ...base, error: "更新包签名校验失败:签名不符" }, "v0.2.0 下载失败", "更新包签名校验失败:签名不符", ["关闭", "稍后再试", "重试下载"]],
    [{ status: "download_failed", ...base, force: true, error: "" }, "v0.2.0 下载失败", "未知错误", ["重试下载"]],
    [{ status: "install_failed", version: "0.2.0", force: false, error: "x" }, "v0.2.0 安装失败", "常见原因:没有写入程序文件的权限、文件被占用、磁盘空间不足。", ["关闭", "稍后再试", "重新安装"]],
  ])("%j", (state, title, body, expected) => {
    show(state);
    expect(screen.getByRole("heading").textContent).toBe(title);
    if (body) expect(screen.getByRole("dialog").textContent).toContain(body);
    expect(buttons()).toEqual(expected);
  });

  it("shows nothing while idle or after a failed check", () => {
    for (const state of [{ status: "idle" }, { status: "check_failed", error: "x" }] as UpdateState[]) {
      show(state);
      expect(screen.queryByRole("dialog")).toBeNull();
      cleanup();
    }
  });

  it("marks a canary offer, dates it and renders its notes", () => {
    show({ status: "available", ...base, notes: "修复若干问题", channel: "canary", pubDate: "2026-12-01T08:00:00Z" });
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("canary")).toBeTruthy();
    expect(dialog.textContent).toContain("· " + new Date("2026-12-01T08:00:00Z").toLocaleString("zh-CN", { hour12: false }));
    expect(screen.getByTestId("update-notes").textContent).toContain("修复若干问题");
  });

  it("closing dismisses the offer; a forced one ignores Escape and the dimmed area", () => {
    const onOpenChange = show({ status: "available", ...base, channel: "stable" });
    fireEvent.click(screen.getByRole("button", { name: "稍后" }));
    expect(onOpenChange).toHaveBeenCalledWith(false);
    expect(getUpdateState().status).toBe("idle");
    cleanup();

    const forced = show({ status: "available", ...base, force: true, channel: "stable" });
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.mouseDown(screen.getByTestId("dialog-overlay"));
    expect(forced).not.toHaveBeenCalled();
    expect(getUpdateState().status).toBe("available");
  });
});
