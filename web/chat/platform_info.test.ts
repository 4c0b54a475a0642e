import { afterEach, describe, expect, it, vi } from "vitest";

let platformName: () => Promise<unknown> = () => Promise.resolve("linux");
const invoke = vi.fn(async (cmd: string): Promise<unknown> => {
  if (cmd === "plugin:os|platform") return platformName();
  throw new Error(`unexpected command ${cmd}`);
});
vi.mock("../platform/ipc", () => ({ invoke }));

const { appVersion, getPlatformInfo, modelCutoffOf, peekPlatformInfo, platformInfoFor, resetPlatformInfoForTests } = await import("./platform_info");
const { currentTimeTool, formatCurrentTime } = await import("./assembly/current_time_tool");
const pkg = (await import("../package.json")).default as { version: string };

afterEach(() => {
  resetPlatformInfoForTests();
  invoke.mockClear();
  vi.useRealTimers();
});

describe("platform information", () => {
  it("is the build's version from package.json", () => {
    expect(appVersion).toBe(pkg.version);
  });

  it.each([
    ["windows", "Windows", "PowerShell"],
    ["macos", "macOS", "bash / zsh"],
    ["linux", "Linux", "bash / zsh"],
    ["ios", "iOS", "未知"],
    ["android", "Android", "未知"],
    ["freebsd", "freebsd", "未知"],
    ["", "unknown", "未知"],
  ])("names %j as %s with %s", (name, platform, shell) => {
    expect(platformInfoFor(name)).toEqual({ platform, shell, appVersion });
  });

  it("asks the host once, is peekable afterwards, and reads an unreadable name as unknown", async () => {
    expect(peekPlatformInfo()).toBeUndefined();
    const [a, b] = await Promise.all([getPlatformInfo(), getPlatformInfo()]);
    expect(a).toEqual({ platform: "Linux", shell: "bash / zsh", appVersion });
    expect(b).toBe(a);
    await getPlatformInfo();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(peekPlatformInfo()).toBe(a);

    resetPlatformInfoForTests();
    platformName = () => Promise.reject(new Error("os service down"));
    expect((await getPlatformInfo()).platform).toBe("unknown");
  });

  it.each([
    ["deepseek-v4-flash", "2024 年中"],
    ["deepseek-v4-pro", "2024 年中"],
    ["deepseek-v3", "2024 年中"],
    ["test-small", "未知"],
    ["", "未知"],
  ])("cutoff of %j is %s", (model, cutoff) => {
    expect(modelCutoffOf(model)).toBe(cutoff);
  });
});

describe("get_current_time", () => {
  // 2025-03-04 01:05:09.250 UTC
  const at = new Date(Date.UTC(2025, 2, 4, 1, 5, 9, 250));

  it.each<[string, "iso" | "human", number, string]>([
    ["UTC+08:00 at 9:05 in the morning", "human", 480, "现在是 2025 年 3 月 4 日 9:05(时区 UTC+08:00)"],
    ["three and a half hours west, the day before", "human", -210, "现在是 2025 年 3 月 3 日 21:35(时区 UTC-03:30)"],
    ["UTC itself", "human", 0, "现在是 2025 年 3 月 4 日 1:05(时区 UTC+00:00)"],
    ["ISO with the zone", "iso", 480, "2025-03-04T01:05:09.250Z (UTC+08:00)"],
    ["ISO west of UTC", "iso", -210, "2025-03-04T01:05:09.250Z (UTC-03:30)"],
  ])("%s", (_name, format, offset, text) => {
    expect(formatCurrentTime(format, at, offset)).toBe(text);
  });

  it("answers in ISO unless asked for human, never as an error, and never asks for approval", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(at);
    vi.spyOn(Date.prototype, "getTimezoneOffset").mockReturnValue(-480);
    const ctx = {} as Parameters<typeof currentTimeTool.call>[1];
    const run = async (input: Record<string, unknown>) => {
      const events = [];
      for await (const event of currentTimeTool.call(input, ctx)) events.push(event);
      return events;
    };
    expect(await run({ format: "human" })).toEqual([{ type: "final", content: "现在是 2025 年 3 月 4 日 9:05(时区 UTC+08:00)", isError: false }]);
    for (const input of [{}, { format: "iso" }, { format: "HUMAN" }, { format: 3 }]) {
      expect(await run(input)).toEqual([{ type: "final", content: "2025-03-04T01:05:09.250Z (UTC+08:00)", isError: false }]);
    }
    expect(await currentTimeTool.requiresApproval!({}, ctx)).toBe(false);
    expect(await currentTimeTool.checkPermissions!({}, ctx)).toEqual({ allowed: true });
    expect(currentTimeTool).toMatchObject({ isConcurrencySafe: true, isDestructive: false, maxResultChars: 1000 });
    expect(currentTimeTool.description).toContain("## When NOT to use");
  });
});
