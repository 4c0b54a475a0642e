// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BLOCKLIST_KEY, BLOCKLIST_PATH, BLOCKLIST_POLL_MS, BlocklistPoller } from "./blocklist";

vi.mock("../../shell/api/client", () => ({ getApiClient: () => ({ get: () => Promise.reject(new Error("unused")) }) }));

const entry = (pluginName: string, versionGlob = "*", reason = "r") => ({ pluginName, versionGlob, reason });

function source(...answers: unknown[]) {
  const get = vi.fn((path: string) => {
    expect(path).toBe(BLOCKLIST_PATH);
    const next = answers.length > 1 ? answers.shift() : answers[0];
    return next instanceof Error ? Promise.reject(next) : Promise.resolve(next);
  });
  return { get: get as <T>(path: string) => Promise<T>, calls: get };
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("BlocklistPoller", () => {
  it("starts from the stored list without the entries that lack a text", () => {
    localStorage.setItem(
      BLOCKLIST_KEY,
      JSON.stringify({ entries: [entry("a"), { pluginName: "b", versionGlob: "*" }, entry("c", "1.0.0")], fetchedAt: "yesterday" }),
    );
    const poller = new BlocklistPoller();
    expect(poller.entries.map((e) => e.pluginName)).toEqual(["a", "c"]);
    expect(poller.fetchedAt).toBe("yesterday");
  });

  it.each(["{broken", "[1]", '{"entries": 3}'])("reads the stored value %s as empty", (stored) => {
    localStorage.setItem(BLOCKLIST_KEY, stored);
    const poller = new BlocklistPoller();
    expect(poller.entries).toEqual([]);
    expect(poller.fetchedAt).toBeNull();
  });

  it("answers the first matching entry for the exact name", () => {
    localStorage.setItem(BLOCKLIST_KEY, JSON.stringify({ entries: [entry("p", ">=2.0.0", "new"), entry("p", "*", "all"), entry("p", "1.0.0", "old")], fetchedAt: "t" }));
    const poller = new BlocklistPoller();
    expect(poller.match("p", "1.0.0")?.reason).toBe("all");
    expect(poller.match("p", "2.1.0")?.reason).toBe("new");
    expect(poller.match("P", "1.0.0")).toBeNull();
    expect(poller.match("", "1.0.0")).toBeNull();
  });

  it("fetches at start and every six hours; a failure keeps the stored list", async () => {
    vi.useFakeTimers();
    localStorage.setItem(BLOCKLIST_KEY, JSON.stringify({ entries: [entry("old")], fetchedAt: "t0" }));
    const wire = source(new Error("网络异常:refused"), { entries: [entry("new"), { pluginName: "x" }], fetchedAt: "t1" });
    const poller = new BlocklistPoller(() => wire);
    const listener = vi.fn();
    poller.subscribe(listener);

    poller.start();
    poller.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(wire.calls).toHaveBeenCalledTimes(1);
    expect(poller.entries.map((e) => e.pluginName)).toEqual(["old"]);
    expect(listener).not.toHaveBeenCalled();
    expect(console.warn).toHaveBeenCalledWith("[blocklist-poller] 拉取失败:", expect.any(Error));

    await vi.advanceTimersByTimeAsync(BLOCKLIST_POLL_MS - 1);
    expect(wire.calls).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(wire.calls).toHaveBeenCalledTimes(2);
    expect(poller.entries.map((e) => e.pluginName)).toEqual(["new"]);
    expect(JSON.parse(localStorage.getItem(BLOCKLIST_KEY)!)).toEqual({ entries: [entry("new")], fetchedAt: "t1" });
    expect(listener).toHaveBeenCalledTimes(1);

    // An unchanged answer still notifies.
    await vi.advanceTimersByTimeAsync(BLOCKLIST_POLL_MS);
    expect(listener).toHaveBeenCalledTimes(2);
    poller.stop();
  });

  it("counts an answer without an entry list as a failure", async () => {
    localStorage.setItem(BLOCKLIST_KEY, JSON.stringify({ entries: [entry("kept")], fetchedAt: "t0" }));
    const poller = new BlocklistPoller(() => source({ fetchedAt: "t1" }));
    await poller.fetchOnce();
    expect(poller.entries.map((e) => e.pluginName)).toEqual(["kept"]);
    expect(poller.fetchedAt).toBe("t0");
  });
});
