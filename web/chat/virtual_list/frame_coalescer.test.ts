// @vitest-environment jsdom
// Pacing of the folded redraws: a run that kept the page busy holds the next one back for as
// long again, so a slow machine keeps time for input between the redraws of a streamed answer.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FrameCoalescer, MAX_PACE_MS } from "./frame_coalescer";

let clock = 0;

beforeEach(() => {
  clock = 0;
  vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout"] });
  vi.spyOn(performance, "now").mockImplementation(() => clock);
});
afterEach(() => {
  vi.useRealTimers();
});

/** Moves the page's clock and its timers on together. */
function pass(ms: number): void {
  clock += ms;
  vi.advanceTimersByTime(ms);
}

describe("folded redraws", () => {
  it.each([
    { runMs: 0, nextAfterMs: 16, label: "a quick run: the next one at the next frame" },
    { runMs: 300, nextAfterMs: 300, label: "a run of 300 ms: the next one 300 ms after it" },
    { runMs: 5000, nextAfterMs: MAX_PACE_MS, label: "a run of 5 s: the next one after the longest pace" },
  ])("$label", async ({ runMs, nextAfterMs }) => {
    let runs = 0;
    const frames = new FrameCoalescer(() => {
      runs += 1;
      clock += runMs;
    });
    frames.schedule();
    frames.schedule();
    pass(16);
    expect(runs).toBe(1);
    // The run's microtasks (where React draws) end its measure.
    await Promise.resolve();

    frames.schedule();
    pass(nextAfterMs - 1);
    expect(runs).toBe(1);
    pass(1);
    expect(runs).toBe(2);
  });

  it("still runs where frames do not come, and a flush runs at once", async () => {
    let runs = 0;
    const frames = new FrameCoalescer(() => (runs += 1), 50);
    vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    frames.schedule();
    pass(49);
    expect(runs).toBe(0);
    pass(1);
    expect(runs).toBe(1);
    await Promise.resolve();
    frames.schedule();
    frames.flush();
    expect(runs).toBe(2);
    expect(frames.pending).toBe(false);
  });
});
