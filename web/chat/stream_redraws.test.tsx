// How often the chat view is told of a streaming turn: once per frame while pieces arrive,
// at once when the turn starts or ends.
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bumpBlocksVersion, patchStreamState } from "../shell/models/stream_state";
import { useStreamStateOf } from "./bindings";
import { requestFollow, requestScrollToEnd } from "./virtual_list/follow_signals";
import { useFollowSignals } from "./virtual_list/use_follow_signals";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout", "performance"] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function counted<T>(hook: () => T) {
  let renders = 0;
  const view = renderHook(() => {
    renders += 1;
    return hook();
  });
  return { view, renders: () => renders };
}

describe("stream state as the chat view sees it", () => {
  it("folds the pieces of a streaming turn into one redraw per frame and draws the end at once", () => {
    const id = "conv_redraw_1";
    const { view, renders } = counted(() => useStreamStateOf(id));
    act(() => patchStreamState(id, { streaming: true, isSending: true, stats: { chars: 0 } }));
    expect(view.result.current.streaming).toBe(true);
    const start = renders();
    const version = view.result.current.blocksVersion;

    act(() => {
      for (let i = 0; i < 200; i++) {
        bumpBlocksVersion(id);
        patchStreamState(id, { stats: { chars: i } });
      }
    });
    expect(renders()).toBe(start);
    act(() => {
      vi.advanceTimersToNextFrame();
    });
    expect(renders()).toBe(start + 1);
    expect(view.result.current.blocksVersion).toBe(version + 200);
    expect(view.result.current.stats).toEqual({ chars: 199 });

    // More pieces, then the end of the turn before the next frame: drawn at once, with the
    // pieces' changes, and no extra redraw follows.
    act(() => {
      bumpBlocksVersion(id);
      patchStreamState(id, { streaming: false, isSending: false });
    });
    expect(renders()).toBe(start + 2);
    expect(view.result.current).toMatchObject({ streaming: false, blocksVersion: version + 201 });
    act(() => {
      vi.advanceTimersByTime(200);
    });
    expect(renders()).toBe(start + 2);
  });

  it("draws the answer's first text at once, and folds the pieces after it into the next frame", () => {
    const id = "conv_redraw_first";
    const { view, renders } = counted(() => useStreamStateOf(id));
    act(() => patchStreamState(id, { streaming: true, isSending: true, stats: { chars: 0 } }));
    const start = renders();
    const version = view.result.current.blocksVersion;
    // The first piece as the chat service shows it: the blocks, then its statistics.
    act(() => {
      bumpBlocksVersion(id);
      patchStreamState(id, { stats: { chars: 2, ttftMs: 40 } });
    });
    expect(renders()).toBe(start + 1);
    expect(view.result.current.blocksVersion).toBe(version + 1);
    expect(view.result.current.stats).toEqual({ chars: 2, ttftMs: 40 });
    act(() => {
      bumpBlocksVersion(id);
      patchStreamState(id, { stats: { chars: 4, ttftMs: 40 } });
    });
    expect(renders()).toBe(start + 1);
    act(() => {
      vi.advanceTimersToNextFrame();
    });
    expect(renders()).toBe(start + 2);
    expect(view.result.current.stats).toEqual({ chars: 4, ttftMs: 40 });
  });

  it("is told of every change at once while nothing streams, and of an error at once", () => {
    const id = "conv_redraw_2";
    const { view, renders } = counted(() => useStreamStateOf(id));
    const start = renders();
    act(() => bumpBlocksVersion(id));
    act(() => bumpBlocksVersion(id));
    expect(renders()).toBe(start + 2);
    act(() => patchStreamState(id, { streaming: true }));
    act(() => patchStreamState(id, { error: "出错了" }));
    expect(view.result.current.error).toBe("出错了");
    expect(renders()).toBe(start + 4);
  });

  it("after a frame that was slow to draw, waits as long again and then draws the pieces that came meanwhile", () => {
    const id = "conv_redraw_4";
    // The page's clock, with the time a frame's drawing kept it busy on top.
    let busy = 0;
    const now = performance.now.bind(performance);
    vi.spyOn(performance, "now").mockImplementation(() => now() + busy);
    const { view } = counted(() => useStreamStateOf(id));
    act(() => patchStreamState(id, { streaming: true }));
    const version = view.result.current.blocksVersion;
    act(() => bumpBlocksVersion(id));
    act(() => {
      // Drawing the frame takes 300 ms.
      requestAnimationFrame(() => (busy += 300));
      vi.advanceTimersToNextFrame();
    });
    expect(view.result.current.blocksVersion).toBe(version + 1);
    // Two more pieces, before the task after the frame.
    act(() => {
      bumpBlocksVersion(id);
      bumpBlocksVersion(id);
    });
    act(() => {
      vi.advanceTimersByTime(290);
    });
    expect(view.result.current.blocksVersion).toBe(version + 1);
    act(() => {
      vi.advanceTimersByTime(40);
    });
    expect(view.result.current.blocksVersion).toBe(version + 3);
  });

  it("still redraws where frames do not come (a hidden window)", () => {
    const id = "conv_redraw_3";
    const { view } = counted(() => useStreamStateOf(id));
    act(() => patchStreamState(id, { streaming: true }));
    act(() => bumpBlocksVersion(id));
    const before = view.result.current.blocksVersion;
    act(() => {
      vi.advanceTimersByTime(60);
    });
    expect(view.result.current.blocksVersion).toBe(before + 1);
  });
});

describe("follow signals as the chat view sees them", () => {
  it("takes follow requests once per frame and a request to go to the end at once", () => {
    const id = "conv_follow_frames";
    const { view, renders } = counted(() => useFollowSignals(id));
    const start = renders();
    act(() => {
      for (let i = 0; i < 50; i++) requestFollow(id);
    });
    expect(renders()).toBe(start);
    act(() => {
      vi.advanceTimersToNextFrame();
    });
    expect(renders()).toBe(start + 1);
    expect(view.result.current.stickyTick).toBe(50);
    act(() => {
      requestFollow(id);
      requestScrollToEnd(id);
    });
    expect(renders()).toBe(start + 2);
    expect(view.result.current).toEqual({ stickyTick: 51, forceTick: 1 });
    act(() => {
      vi.advanceTimersByTime(200);
    });
    expect(renders()).toBe(start + 2);
  });
});
