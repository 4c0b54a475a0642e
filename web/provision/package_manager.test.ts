import { expect, it, vi } from "vitest";
import type { Channel } from "../platform/channel";

let outcome: () => Promise<unknown> = async () => null;
const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
  if (cmd !== "install_pip_packages") throw `unexpected command ${cmd}`;
  const channel = args.onEvent as Channel;
  channel.deliver({ type: "output", line: "[源 1/3] https://mirror/simple" });
  channel.deliver({ type: "exit", line: "not an output line" });
  channel.deliver({ type: "output", line: "Installed 1 package" });
  return outcome();
});
vi.mock("../platform/ipc", () => ({ invoke }));

const { PackageManager } = await import("./package_manager");

it.each<[string, () => Promise<unknown>, { ok: boolean; error: string | null }]>([
  ["an install that succeeds", async () => null, { ok: true, error: null }],
  ["an install that fails", () => Promise.reject("所有 pip 源都失败,最后退出码 2"), { ok: false, error: "所有 pip 源都失败,最后退出码 2" }],
])("%s reports its outcome even when the line listener throws on every line", async (_, answer, result) => {
  const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  outcome = answer;
  const lines: string[] = [];
  const onLine = (line: string) => {
    lines.push(line);
    throw new Error("listener bug");
  };
  expect(await new PackageManager().installPip(["python-docx"], onLine)).toEqual(result);
  expect(lines).toEqual(["[源 1/3] https://mirror/simple", "Installed 1 package"]);
  expect(invoke.mock.calls.at(-1)![1]).toMatchObject({ packages: ["python-docx"] });
  expect(warn).toHaveBeenCalledWith("[PackageManager] log listener 抛错:", expect.any(Error));
  warn.mockRestore();
});
