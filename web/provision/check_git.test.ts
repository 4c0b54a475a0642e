import { beforeEach, describe, expect, it, vi } from "vitest";
import { checkGitAvailable, resetGitCheckForTests } from "./check_git";

const host = vi.hoisted(() => ({ invoke: vi.fn<(cmd: string) => Promise<unknown>>() }));
vi.mock("../platform", () => ({ invoke: host.invoke }));

beforeEach(() => {
  resetGitCheckForTests();
  host.invoke.mockReset();
});

describe("checkGitAvailable", () => {
  it.each([
    { name: "true", answer: () => Promise.resolve(true), expected: true },
    { name: "false", answer: () => Promise.resolve(false), expected: false },
    { name: "a failed call", answer: () => Promise.reject("无法连接宿主程序"), expected: false },
    { name: "a non-boolean answer", answer: () => Promise.resolve("yes"), expected: false },
  ])("keeps $name for the rest of the run", async ({ answer, expected }) => {
    host.invoke.mockImplementationOnce(answer).mockResolvedValue(!expected);
    expect(await checkGitAvailable()).toBe(expected);
    expect(await checkGitAvailable()).toBe(expected);
    expect(host.invoke).toHaveBeenCalledTimes(1);
    expect(host.invoke).toHaveBeenCalledWith("marketplace_check_git");
  });

  it("asks once per call until the first answer arrives, then keeps that first answer", async () => {
    let answerFirst!: (v: boolean) => void;
    host.invoke.mockReturnValueOnce(new Promise((resolve) => (answerFirst = resolve))).mockResolvedValueOnce(false);
    const first = checkGitAvailable();
    const second = checkGitAvailable();
    expect(await second).toBe(false);
    answerFirst(true);
    expect(await first).toBe(false);
    expect(host.invoke).toHaveBeenCalledTimes(2);
  });
});
