import { describe, expect, it, vi } from "vitest";

const invoke = vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve<unknown>(null));
vi.mock("./ipc", () => ({ invoke }));

const { appWindow, app } = await import("./index");

describe("service wrappers", () => {
  it.each([
    ["window.show", () => appWindow.show(), "plugin:window|show"],
    ["window.minimize", () => appWindow.minimize(), "plugin:window|minimize"],
    ["window.toggleMaximize", () => appWindow.toggleMaximize(), "plugin:window|toggle_maximize"],
    ["window.close", () => appWindow.close(), "plugin:window|close"],
    ["window.isMaximized", () => appWindow.isMaximized(), "plugin:window|is_maximized"],
    ["window.startDragging", () => appWindow.startDragging(), "plugin:window|start_dragging"],
    ["app.getVersion", () => app.getVersion(), "plugin:app|version"],
  ])("%s calls %s with an empty argument object", async (_name, call, cmd) => {
    invoke.mockClear();
    await call();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith(cmd, {});
  });

  it("passes the host's answer and error text through unchanged", async () => {
    invoke.mockResolvedValueOnce(true);
    await expect(appWindow.isMaximized()).resolves.toBe(true);
    invoke.mockRejectedValueOnce("not granted");
    await expect(app.getVersion()).rejects.toBe("not granted");
  });
});
