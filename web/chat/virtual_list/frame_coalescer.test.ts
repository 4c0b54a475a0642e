// @vitest-environment jsdom
// Pacing of the folded redraws: a run that kept the page busy, itself or in drawing its frame,
// holds the next one back for as long again, so a slow machine keeps time for input between
// the redraws of a streamed answer.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FrameCoalescer, MAX_PACE_MS } from "./frame_coalescer";

// The page's clock: the fake timers' time, and the time the page spent busy on top.
let busy = 0;

beforeEach(() => {
  busy = 0;
  vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout", "Date"] });
  const start = Date.now();
  vi.spyOn(performance, "now").mockImplementation(() => Date.now() - start + busy);
});
afterEach(() => {
  vi.useRealTimers();
});

/** Moves the timers on; `pass(0)` runs what is due now (the task after a frame). */
function pass(ms: number): void {
  vi.advanceTimersByTime(ms);
}

describe("folded redraws", () => {
  it.each([
    { runMs: 0, drawMs: 0, label: "a quick run in a quick frame: the next one at the next frame" },
    { runMs: 300, drawMs: 0, label: "a run of 300 ms: the next one 300 ms after it" },
    { runMs: 20, drawMs: 280, label: "a quick run whose frame took 280 ms to draw: the next one 300 ms after the frame" },
    { runMs: 5000, drawMs: 0, label: "a run of 5 s: the next one after the longest pace" },
  ])("$label", ({ runMs, drawMs }) => {
    let runs = 0;
    const frames = new FrameCoalescer(() => {
      runs += 1;
      busy += runMs;
    });
    frames.schedule();
    frames.schedule();
    // The frame's own drawing, after its callbacks.
    requestAnimationFrame(() => (busy += drawMs));
    pass(16);
    expect(runs).toBe(1);
    pass(0);

    frames.schedule();
    const pace = Math.min(MAX_PACE_MS, runMs + drawMs);
    if (pace > 0) {
      pass(pace - 1);
      expect(runs).toBe(1);
    }
    // At the first frame once the pace is over.
    pass(17);
    expect(runs).toBe(2);
  });

  it("holds a call that comes while a run's frame is drawn until the frame's cost is known", () => {
    let runs = 0;
    const frames = new FrameCoalescer(() => (runs += 1));
    frames.schedule();
    requestAnimationFrame(() => {
      busy += 200;
      frames.schedule();
      expect(frames.pending).toBe(true);
    });
    pass(16);
    expect(runs).toBe(1);
    pass(199);
    expect(runs).toBe(1);
    pass(17);
    expect(runs).toBe(2);
    pass(0);
    // A cancel drops a held call too.
    frames.schedule();
    requestAnimationFrame(() => {
      frames.schedule();
      frames.cancel();
    });
    pass(500);
    expect(runs).toBe(3);
    pass(500);
    expect(runs).toBe(3);
    expect(frames.pending).toBe(false);
  });

  it("still runs where frames do not come, and a flush runs at once", () => {
    let runs = 0;
    const frames = new FrameCoalescer(() => (runs += 1), 50);
    vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    frames.schedule();
    pass(49);
    expect(runs).toBe(0);
    pass(1);
    expect(runs).toBe(1);
    pass(0);
    frames.schedule();
    frames.flush();
    expect(runs).toBe(2);
    expect(frames.pending).toBe(false);
  });
});
