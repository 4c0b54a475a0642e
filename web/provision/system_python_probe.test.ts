import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const answers: (() => Promise<unknown>)[] = [];
const invoke = vi.fn(async (cmd: string) => {
  if (cmd !== "system_python_probe") throw `unexpected command ${cmd}`;
  const next = answers.shift();
  if (!next) throw "no answer scripted";
  return next();
});
vi.mock("../platform/ipc", () => ({ invoke }));

const { getSystemPythonSnapshot, probeSystemPython, resetSystemPythonProbeForTests, subscribeSystemPython, SYSTEM_PYTHON_CACHE_MS } =
  await import("./system_python_probe");

const FOUND = { found: true, version: "Python 3.11.2", executable: "python3" };
const EMPTY = { found: false, version: null, executable: null };

beforeEach(() => {
  vi.useFakeTimers();
  resetSystemPythonProbeForTests();
  invoke.mockClear();
  answers.length = 0;
});
afterEach(() => vi.useRealTimers());

describe("the system Python probe", () => {
  it("serves an answer for 30 s, then probes again; a forced call probes at once", async () => {
    answers.push(async () => FOUND, async () => EMPTY, async () => FOUND);
    expect(await probeSystemPython()).toEqual(FOUND);
    vi.advanceTimersByTime(SYSTEM_PYTHON_CACHE_MS - 1);
    expect(await probeSystemPython()).toEqual(FOUND);
    expect(invoke).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(await probeSystemPython()).toEqual(EMPTY);
    expect(await probeSystemPython(true)).toEqual(FOUND);
    expect(invoke).toHaveBeenCalledTimes(3);
    expect(getSystemPythonSnapshot()).toEqual(FOUND);
  });

  it("callers while a probe runs share it, a forced call included", async () => {
    let answer!: (v: unknown) => void;
    answers.push(() => new Promise((resolve) => (answer = resolve)));
    const first = probeSystemPython(true);
    const forced = probeSystemPython(true);
    const plain = probeSystemPython();
    answer(FOUND);
    expect(await Promise.all([first, forced, plain])).toEqual([FOUND, FOUND, FOUND]);
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it("a failed or empty answer is the empty result, cached like an answer; listeners hear every probe", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const heard: unknown[] = [];
    subscribeSystemPython(() => {
      throw new Error("bad listener");
    });
    const stop = subscribeSystemPython((r) => heard.push(r));
    answers.push(() => Promise.reject("Command system_python_probe not found"), async () => null);
    expect(await probeSystemPython()).toEqual(EMPTY);
    expect(warn).toHaveBeenCalledWith("[system-python] 探测失败:", "Command system_python_probe not found");
    expect(await probeSystemPython()).toEqual(EMPTY);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(await probeSystemPython(true)).toEqual(EMPTY);
    expect(heard).toEqual([EMPTY, EMPTY]);
    expect(error).toHaveBeenCalledWith("[system-python] listener 失败:", expect.any(Error));
    stop();
    warn.mockRestore();
    error.mockRestore();
  });
});
