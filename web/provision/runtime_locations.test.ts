import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../test/deferred";
import { getRuntimeLocations, isRuntimePresent, resetRuntimeLocations, type RuntimeLocations } from "./runtime_locations";

const invoke = vi.hoisted(() => vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve<unknown>(null)));
vi.mock("../platform/ipc", () => ({ invoke }));

const EMPTY: RuntimeLocations = {
  runtimeRoot: null,
  pythonExe: null,
  pythonHostMain: "/app/resources/python-host/main.py",
  pythonPackagesBase: null,
  pythonPackagesExtra: null,
  uvBinary: null,
  uvxBinary: null,
  candidatesTried: ["/home/u/.local/share/com.kelvro.app/runtime", "/app/resources/runtime"],
};
const FOUND: RuntimeLocations = {
  ...EMPTY,
  runtimeRoot: "/home/u/.local/share/com.kelvro.app/runtime",
  pythonExe: "/home/u/.local/share/com.kelvro.app/runtime/python/bin/python3",
  pythonPackagesExtra: "/home/u/.local/share/com.kelvro.app/runtime/python-packages-extra",
};


afterEach(() => {
  resetRuntimeLocations();
  invoke.mockReset();
  vi.restoreAllMocks();
});

describe("getRuntimeLocations", () => {
  it("shares one invocation among concurrent and later callers until a reset", async () => {
    vi.spyOn(console, "info").mockImplementation(() => undefined);
    const answer = deferred<RuntimeLocations>();
    invoke.mockReturnValueOnce(answer.promise).mockResolvedValueOnce(EMPTY);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);

    const a = getRuntimeLocations();
    const b = getRuntimeLocations();
    answer.resolve(FOUND);
    await expect(Promise.all([a, b, getRuntimeLocations()])).resolves.toEqual([FOUND, FOUND, FOUND]);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith("resolve_runtime_locations");

    resetRuntimeLocations();
    await expect(getRuntimeLocations()).resolves.toEqual(EMPTY);
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it("hands a rejection to every caller until a reset, after which it asks again", async () => {
    vi.spyOn(console, "info").mockImplementation(() => undefined);
    invoke.mockRejectedValueOnce("Command resolve_runtime_locations not found").mockResolvedValueOnce(FOUND);

    const first = getRuntimeLocations();
    const second = getRuntimeLocations();
    await expect(first).rejects.toBe("Command resolve_runtime_locations not found");
    await expect(second).rejects.toBe("Command resolve_runtime_locations not found");
    await expect(getRuntimeLocations()).rejects.toBe("Command resolve_runtime_locations not found");
    expect(invoke).toHaveBeenCalledTimes(1);

    resetRuntimeLocations();
    await expect(getRuntimeLocations()).resolves.toEqual(FOUND);
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it.each<[string, RuntimeLocations, string[], string[]]>([
    ["a runtime with its interpreter", FOUND, [`[runtime] root = ${FOUND.runtimeRoot}`], []],
    [
      "a runtime folder without an interpreter",
      { ...FOUND, pythonExe: null },
      [`[runtime] root = ${FOUND.runtimeRoot}`],
      ["[runtime] python.exe 没找到 — root 在但 python 子目录缺失;sidecar 启动会失败"],
    ],
  ])("logs %s once per invocation", async (_name, answer, infos, warnings) => {
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    invoke.mockResolvedValue(answer);
    await getRuntimeLocations();
    await getRuntimeLocations();
    expect(info.mock.calls).toEqual(infos.map((t) => [t]));
    expect(warn.mock.calls).toEqual(warnings.map((t) => [t]));
  });

  it("warns with every candidate folder when none exists", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    invoke.mockResolvedValue(EMPTY);
    await expect(getRuntimeLocations()).resolves.toBe(EMPTY);
    expect(warn).toHaveBeenCalledTimes(1);
    const lines = String(warn.mock.calls[0]?.[0]).split("\n");
    expect(lines.slice(0, 3)).toEqual([
      "[runtime] 找不到 runtime 根目录,候选都不存在:",
      "  /home/u/.local/share/com.kelvro.app/runtime",
      "  /app/resources/runtime",
    ]);
    expect(lines).toHaveLength(4);
  });
});

describe("isRuntimePresent", () => {
  it.each([
    [FOUND, true],
    [EMPTY, false],
    [{ ...FOUND, pythonHostMain: null }, false],
    [{ ...FOUND, pythonExe: "" }, false],
  ])("%# needs both the interpreter and the host script", (loc, present) => {
    expect(isRuntimePresent(loc)).toBe(present);
  });
});
