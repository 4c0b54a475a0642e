import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Throttle } from "./throttle";

describe("Throttle", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("runs with the latest argument 1000 ms after the latest call", () => {
    const run = vi.fn();
    const t = new Throttle<string>(run);
    t.call("a");
    vi.advanceTimersByTime(600);
    t.call("ab");
    vi.advanceTimersByTime(999);
    expect(run).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledExactlyOnceWith("ab");
    vi.advanceTimersByTime(5000);
    expect(run).toHaveBeenCalledTimes(1);
  });

  it("runs at once on a call 1000 ms or more after the first waiting call", () => {
    const run = vi.fn();
    const t = new Throttle<number>(run);
    for (let i = 1; i <= 5; i++) {
      t.call(i);
      vi.advanceTimersByTime(250);
    }
    // Calls at 0, 250, 500, 750, 1000: the fifth is 1000 ms after the first.
    expect(run).toHaveBeenCalledExactlyOnceWith(5);
    t.call(6);
    expect(run).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(run).toHaveBeenLastCalledWith(6);
    expect(run).toHaveBeenCalledTimes(2);
  });

  it("does nothing once cancelled", () => {
    const run = vi.fn();
    const t = new Throttle<string>(run);
    t.call("a");
    t.cancel();
    vi.advanceTimersByTime(5000);
    expect(run).not.toHaveBeenCalled();
  });
});
