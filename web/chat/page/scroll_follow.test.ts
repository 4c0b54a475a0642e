import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { followSignals } from "../virtual_list";
import { ScrollFollower } from "./scroll_follow";

/** A scroll container: the offset is clamped to the scroll range as in a browser. */
function container(scrollHeight = 2000, clientHeight = 500) {
  let top = 0;
  const el = {
    scrollHeight,
    clientHeight,
    get scrollTop() {
      return top;
    },
    set scrollTop(value: number) {
      top = Math.max(0, Math.min(value, el.scrollHeight - el.clientHeight));
    },
  };
  return el;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => setTimeout(() => cb(0), 16));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function setup() {
  const el = container();
  const follower = new ScrollFollower("c-follow");
  follower.attach(el as unknown as HTMLElement);
  const userScroll = (top: number) => {
    el.scrollTop = top;
    follower.onScroll();
    vi.advanceTimersByTime(2);
  };
  return { el, follower, userScroll };
}

describe("ScrollFollower", () => {
  it("a scroll to the bottom asked before the container exists happens once it does", () => {
    const follower = new ScrollFollower("c");
    follower.scrollToBottom();
    const el = container();
    follower.attach(el as unknown as HTMLElement);
    expect(el.scrollTop).toBe(1500);
  });

  it("its own scroll keeps following; the user moving up stops it; back within 1 px resumes it", () => {
    const { el, follower, userScroll } = setup();
    follower.onStickyTick();
    expect(el.scrollTop).toBe(1500);
    follower.onScroll();
    vi.advanceTimersByTime(2);
    expect(follower.following).toBe(true);
    userScroll(1200);
    expect(follower.following).toBe(false);
    follower.onStickyTick();
    expect(el.scrollTop).toBe(1200);
    userScroll(1400);
    expect(follower.following).toBe(false);
    userScroll(1499.5);
    expect(follower.following).toBe(true);
  });

  it("a wheel upwards stops following at once; a force tick resumes it and goes to the end", () => {
    const { el, follower } = setup();
    follower.onWheel(30);
    expect(follower.following).toBe(true);
    follower.onWheel(-30);
    expect(follower.following).toBe(false);
    follower.onForceTick();
    expect(follower.following).toBe(true);
    expect(el.scrollTop).toBe(1500);
  });

  it("a wheel downwards that reaches the end resumes following, though the end moved on before the scroll", () => {
    const { el, follower, userScroll } = setup();
    userScroll(1200);
    userScroll(1000);
    expect(follower.following).toBe(false);
    // Not far enough: 1000 + 300 stays short of the end at 1500.
    follower.onWheel(300);
    userScroll(1300);
    expect(follower.following).toBe(false);
    // Far enough; the browser clamps to the end it knew, and the answer grew meanwhile.
    follower.onWheel(100_000);
    el.scrollTop = 1500;
    el.scrollHeight = 2100;
    follower.onScroll();
    vi.advanceTimersByTime(2);
    expect(follower.following).toBe(true);
  });

  it("a wheel downwards at the end turns following on; upwards it cancels a pending reach", () => {
    const { el, follower, userScroll } = setup();
    userScroll(1499.5);
    follower.onWheel(-10);
    expect(follower.following).toBe(false);
    follower.onWheel(20);
    expect(follower.following).toBe(true);

    userScroll(800);
    expect(follower.following).toBe(false);
    follower.onWheel(5_000);
    follower.onWheel(-40);
    el.scrollHeight = 2600;
    userScroll(900);
    expect(follower.following).toBe(false);
  });

  it("ignores ticks while a switch is applied", () => {
    const { el, follower } = setup();
    follower.switching = true;
    follower.onForceTick();
    follower.onStickyTick();
    expect(el.scrollTop).toBe(0);
  });

  it("content growth asks to follow and holds the decision until it settles", () => {
    const { el, follower, userScroll } = setup();
    const before = followSignals("c-follow").stickyTick;
    follower.onContentResize();
    el.scrollHeight = 2600;
    follower.onContentResize();
    expect(followSignals("c-follow").stickyTick).toBe(before + 2);
    // A scroll while the content grows (the browser keeping the offset) does not stop following.
    el.scrollTop = 100;
    follower.onScroll();
    vi.advanceTimersByTime(2);
    expect(follower.following).toBe(true);
    vi.advanceTimersByTime(40);
    el.scrollTop = 50;
    follower.onScroll();
    vi.advanceTimersByTime(2);
    expect(follower.following).toBe(false);
    // Reaching the end while items are measured in resumes following.
    follower.onContentResize();
    el.scrollHeight = 2800;
    follower.onContentResize();
    userScroll(2300);
    expect(follower.following).toBe(true);
  });
});
