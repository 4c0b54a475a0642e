import { describe, expect, it, vi } from "vitest";
import { followSignals, requestFollow, requestScrollToEnd, subscribeFollowSignals } from "./follow_signals";

describe("scroll-follow signals", () => {
  it("counts per conversation, replaces the pair on change and tells only that conversation's subscribers", () => {
    expect(followSignals("conv_never")).toEqual({ stickyTick: 0, forceTick: 0 });
    const mine = vi.fn();
    const other = vi.fn();
    const stop = subscribeFollowSignals("conv_f1", mine);
    subscribeFollowSignals("conv_f2", other);
    const before = followSignals("conv_f1");
    requestFollow("conv_f1");
    requestFollow("conv_f1");
    requestScrollToEnd("conv_f1");
    expect(followSignals("conv_f1")).toEqual({ stickyTick: 2, forceTick: 1 });
    expect(followSignals("conv_f1")).not.toBe(before);
    expect(mine).toHaveBeenCalledTimes(3);
    expect(other).not.toHaveBeenCalled();
    stop();
    requestScrollToEnd("conv_f1");
    expect(mine).toHaveBeenCalledTimes(3);
    expect(followSignals("conv_f2")).toEqual({ stickyTick: 0, forceTick: 0 });
  });
});
