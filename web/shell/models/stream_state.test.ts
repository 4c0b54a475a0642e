import { describe, expect, it, vi } from "vitest";
import { DEFAULT_STREAM_STATE, StreamStateStore } from "./stream_state";

describe("StreamStateStore", () => {
  it("starts an unseen conversation from the default state", () => {
    const store = new StreamStateStore();
    expect(store.getStreamState("c")).toEqual(DEFAULT_STREAM_STATE);
    store.patchStreamState("c", { streaming: true });
    expect(store.getStreamState("c")).toEqual({ ...DEFAULT_STREAM_STATE, streaming: true });
    expect(store.getStreamState("")).toEqual(DEFAULT_STREAM_STATE);
  });

  it("replaces the state whole on every change, leaves others alone and tells every subscriber", () => {
    const store = new StreamStateStore();
    const listener = vi.fn();
    const remove = store.subscribeStreamState(listener);
    store.patchStreamState("a", { isSending: true });
    const a1 = store.getStreamState("a");
    store.bumpBlocksVersion("b");
    store.bumpBlocksVersion("b");
    store.saveScrollPosition("b", 120, false);
    expect(store.getStreamState("a")).toBe(a1);
    expect(store.getStreamState("b")).toMatchObject({ blocksVersion: 2, scrollTop: 120, isAtBottom: false });
    store.patchStreamState("a", { error: "x" });
    expect(store.getStreamState("a")).not.toBe(a1);
    expect(listener).toHaveBeenCalledTimes(5);
    remove();
    store.patchStreamState("a", {});
    expect(listener).toHaveBeenCalledTimes(5);
  });

  it("cancels a replaced turn controller and releases only its own", () => {
    const store = new StreamStateStore();
    const first = new AbortController();
    const second = new AbortController();
    store.registerTurnController("c", first);
    store.registerTurnController("c", first);
    expect(first.signal.aborted).toBe(false);
    store.registerTurnController("c", second);
    expect(first.signal.aborted).toBe(true);
    store.releaseTurnController("c", first);
    store.cancelTurn("c");
    expect(second.signal.aborted).toBe(true);
    const third = new AbortController();
    store.registerTurnController("c", third); // second is already cancelled
    store.releaseTurnController("c", third);
    store.cancelTurn("c");
    expect(third.signal.aborted).toBe(false);
  });

  it("keeps a cancelled controller until it is released", () => {
    const store = new StreamStateStore();
    const abort = vi.fn();
    const controller = { abort };
    store.registerTurnController("c", controller);
    store.cancelTurn("c");
    store.cancelTurn("c");
    expect(abort).toHaveBeenCalledTimes(2);
    store.releaseTurnController("c", controller);
    store.cancelTurn("c");
    expect(abort).toHaveBeenCalledTimes(2);
  });

  it("keeps turn start and streamed characters per conversation", () => {
    const store = new StreamStateStore();
    expect(store.getTurnStart("a")).toBe(0);
    store.setTurnStart("a", 1234.5);
    expect(store.getTurnStart("a")).toBe(1234.5);
    expect(store.getTurnStart("b")).toBe(0);
    expect(store.addStreamedChars("a", 3)).toBe(3);
    expect(store.addStreamedChars("a", 4)).toBe(7);
    expect(store.addStreamedChars("b", 1)).toBe(1);
    store.resetStreamedChars("a");
    expect(store.addStreamedChars("a", 2)).toBe(2);
  });
});
