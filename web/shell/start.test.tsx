import { afterEach, describe, expect, it, vi } from "vitest";
import { startFrontEnd } from "./start";

function setup(show: () => Promise<void>) {
  const container = document.createElement("div");
  document.body.append(container);
  const frames: Array<() => void> = [];
  const root = startFrontEnd(container, { showWindow: show, nextFrame: (cb) => frames.push(cb) });
  return { container, frames, root };
}

afterEach(() => {
  document.body.innerHTML = "";
});

describe("startFrontEnd", () => {
  it("mounts the root view first and shows the window once, on the next frame", async () => {
    const show = vi.fn(() => Promise.resolve());
    const { container, frames, root } = setup(show);
    expect(container.textContent).toContain("云雀阁AI");
    // Without a stored token the sign-in gate shows the login page at once.
    expect(container.textContent).toContain("你的 AI 助手与知识库");
    expect(show).not.toHaveBeenCalled();
    expect(frames).toHaveLength(1);

    frames[0]!();
    expect(show).toHaveBeenCalledTimes(1);
    expect(frames).toHaveLength(1);
    root.unmount();
  });

  it("logs a failed show instead of leaving an unhandled rejection", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { frames, root } = setup(() => Promise.reject("Command plugin:window|show not granted"));
    frames[0]!();
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith("[shell] 显示窗口失败:", "Command plugin:window|show not granted"));
    root.unmount();
  });
});
