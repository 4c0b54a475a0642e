import { describe, expect, it, vi } from "vitest";
import type { OpenPathResult } from "./os_opener";

const invoke = vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve<unknown>(null));
vi.mock("../platform/ipc", () => ({ invoke }));

const opener = await import("./os_opener");

describe("OsOpener", () => {
  it.each([
    ["openPath", opener.openPath, "open_path"],
    ["openDirectory", opener.openDirectory, "open_path"],
    ["revealInFolder", opener.revealInFolder, "reveal_in_folder"],
  ])("%s sends %s with the path and hands back the host's record", async (_name, fn, cmd) => {
    const answer: OpenPathResult = { success: false, error: "文件/目录不存在:/x & y", openedPath: null };
    invoke.mockClear();
    invoke.mockResolvedValueOnce(answer);
    await expect(fn("/x & y")).resolves.toEqual(answer);
    expect(invoke).toHaveBeenCalledWith(cmd, { path: "/x & y" });
  });
});
