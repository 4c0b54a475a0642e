// The message list in real Chromium layout: what is drawn, how measuring moves
// items, jumps, the active item, selections, the render anomaly, the bottom button.
import "../../shell/styles.css";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useCallback, useRef, useState, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { page, userEvent } from "vitest/browser";
import { ChatBlocks } from "../blocks";
import { buildJumpEntries, buildMessageItems, type MessageItem } from "./jump_entries";
import { JumpStrip } from "./jump_strip";
import { ScrollBottomWatcher } from "./scroll_bottom_watcher";
import { observedElementCount } from "./size_observer";
import { RENDER_ANOMALY_DELAY_MS, VirtualList, type RenderAnomaly, type VirtualListApi } from "./virtual_list";

const ARTIFACTS = "../../e2e/artifacts";

// Counts the ResizeObservers made, before the list makes its shared one.
const NativeResizeObserver = window.ResizeObserver;
let observersMade = 0;
window.ResizeObserver = class extends NativeResizeObserver {
  constructor(callback: ResizeObserverCallback) {
    super(callback);
    observersMade++;
  }
};

interface Row {
  key: string;
  height: number;
}

const rows = (count: number, height: (i: number) => number = () => 60): Row[] =>
  Array.from({ length: count }, (_, i) => ({ key: `k-${i}`, height: height(i) }));

interface HarnessProps {
  items: readonly Row[];
  /** 60 by default, so that sums of unmeasured rows are exact in the checks. */
  estimated?: number;
  apiRef?: React.Ref<VirtualListApi>;
  onActiveItemChange?: (key: string | null) => void;
  onRenderAnomaly?: (anomaly: RenderAnomaly) => void;
  onContentResize?: () => void;
  startAtEnd?: boolean;
  /** False: the container without the list (the list appears later, as with a conversation's rows). */
  mounted?: boolean;
}

const renderRow = (row: Row) => (
  <div data-row={row.key} style={{ height: row.height, boxSizing: "border-box", borderBottom: "1px solid #ccc" }}>
    行 {row.key}
  </div>
);

function Harness({ items, estimated = 60, mounted = true, ...rest }: HarnessProps) {
  const [scrollEl, setScrollEl] = useState<HTMLDivElement | null>(null);
  return (
    <div ref={setScrollEl} data-testid="scroll" style={{ height: 800, overflowY: "auto", width: 600 }}>
      {mounted && <VirtualList
        items={items}
        itemKey={(row) => row.key}
        itemMinSize={60}
        itemEstimatedSize={estimated}
        paddingTop={16}
        paddingBottom={16}
        scrollEl={scrollEl}
        renderItem={renderRow}
        {...rest}
      />}
    </div>
  );
}

const scroller = () => screen.getByTestId("scroll");
const drawnKeys = () => [...document.querySelectorAll("[data-virtual-list-item-key]")].map((el) => el.getAttribute("data-virtual-list-item-key"));
const wrapper = (key: string) => document.querySelector<HTMLElement>(`[data-virtual-list-item-key="${key}"]`);
const topOf = (key: string) => new DOMMatrixReadOnly(getComputedStyle(wrapper(key)!).transform).m42;
const listHeight = () => (scroller().firstElementChild as HTMLElement).getBoundingClientRect().height;

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

async function scrollTo(top: number) {
  await act(async () => {
    scroller().scrollTop = top;
    await new Promise<void>((resolve) => scroller().addEventListener("scroll", () => resolve(), { once: true }));
  });
}

afterEach(() => {
  cleanup();
  document.getSelection()?.removeAllRanges();
});

describe("VirtualList in Chromium", () => {
  it("draws at most 16 items of an 800 px viewport with itemMinSize 60, through one shared size observer", async () => {
    render(<Harness items={rows(500, (i) => 60 + (i % 5) * 40)} estimated={140} />);
    await vi.waitFor(() => expect(drawnKeys()[0]).toBe("k-0"));
    expect(drawnKeys()).toHaveLength(16);
    for (const top of [5_000, 40_000, 1_000_000]) {
      await scrollTo(top);
      const keys = drawnKeys();
      expect(keys.length).toBeGreaterThan(0);
      expect(keys.length).toBeLessThanOrEqual(16);
    }
    expect(drawnKeys().at(-1)).toBe("k-499");
    // Every wrapper and the scroll container share one observer.
    expect(observersMade).toBe(1);
    expect(observedElementCount()).toBe(drawnKeys().length + 1);
    await page.screenshot({ path: `${ARTIFACTS}/virtual-list-window.png` });
  });

  it("drawn at its end from the start when told so: the first items are never drawn, the end is in view at once", async () => {
    const added = new Set<string>();
    const watch = new MutationObserver((records) => {
      for (const record of records)
        for (const node of record.addedNodes)
          if (node instanceof HTMLElement && node.dataset.virtualListItemKey) added.add(node.dataset.virtualListItemKey);
    });
    watch.observe(document.body, { childList: true, subtree: true });
    const items = rows(500, (i) => 60 + (i % 5) * 40);
    const { rerender } = render(<Harness items={items} estimated={140} startAtEnd mounted={false} />);
    // The list appears in a container already there (as a conversation's rows do); heights unlike the estimate.
    rerender(<Harness items={items} estimated={140} startAtEnd />);
    const el = scroller();
    // Before any frame is painted: at the end, with what is seen there drawn.
    expect(el.scrollTop).toBeGreaterThan(0);
    expect(el.scrollTop + el.clientHeight).toBeGreaterThanOrEqual(el.scrollHeight - 1);
    const box = el.getBoundingClientRect();
    const seen = [20, 200, 400, 600, 780].map((y) => document.elementFromPoint(box.left + 100, box.top + y)?.closest("[data-row]")?.getAttribute("data-row"));
    expect(seen.at(-1)).toBe("k-499");
    expect(seen).not.toContain(undefined);
    await nextFrame();
    await nextFrame();
    watch.disconnect();
    expect([...added].filter((key) => Number(key.slice(2)) < 480)).toEqual([]);
    expect(el.scrollTop + el.clientHeight).toBeGreaterThanOrEqual(el.scrollHeight - 1);
  });

  it("moves the items below a grown item and raises the list height in the same frame", async () => {
    const resized = vi.fn();
    render(<Harness items={rows(30)} onContentResize={resized} />);
    await vi.waitFor(() => expect(topOf("k-3")).toBe(16 + 3 * 60));
    const heightBefore = listHeight();
    expect(heightBefore).toBe(30 * 60 + 32);

    // Grown outside React: the shared observer's round must have placed everything
    // when the next observer of the same round is told.
    const inner = wrapper("k-2")!.firstElementChild as HTMLElement;
    const seen = await new Promise<{ top: number; height: number }>((resolve) => {
      const probe = new NativeResizeObserver(() => {
        if (inner.getBoundingClientRect().height < 200) return;
        probe.disconnect();
        resolve({ top: topOf("k-3"), height: listHeight() });
      });
      probe.observe(wrapper("k-2")!);
      inner.style.height = "200px";
    });
    expect(seen).toEqual({ top: 16 + 2 * 60 + 200, height: heightBefore + 140 });
    expect(resized).toHaveBeenCalled();
    // Let the round end before the next test draws anything.
    await nextFrame();
  });

  it("draws the items an item's shrinking brings into view without the browser's observer-loop error", async () => {
    const errors: string[] = [];
    const onError = (e: ErrorEvent) => errors.push(e.message);
    window.addEventListener("error", onError);
    try {
      render(<Harness items={rows(100)} />);
      await vi.waitFor(() => expect(wrapper("k-0")).not.toBeNull());
      await scrollTo(16 + 10 * 60 + 30); // k-10 at the top
      await vi.waitFor(() => expect(drawnKeys()[0]).toBe("k-10"));
      (wrapper("k-10")!.firstElementChild as HTMLElement).style.height = "10px";
      await vi.waitFor(() => expect(drawnKeys().at(-1)).toBe("k-26"));
      await nextFrame();
      await nextFrame();
      expect(errors).toEqual([]);
    } finally {
      window.removeEventListener("error", onError);
    }
  });

  it("places a grown item's followers in the same commit when the item re-renders", async () => {
    const items = rows(30);
    const view = render(<Harness items={items} />);
    await vi.waitFor(() => expect(topOf("k-3")).toBe(16 + 3 * 60));
    const grown = items.map((row) => (row.key === "k-1" ? { ...row, height: 460 } : row));
    act(() => view.rerender(<Harness items={grown} />));
    expect(topOf("k-2")).toBe(16 + 60 + 460);
    expect(listHeight()).toBe(30 * 60 + 400 + 32);
  });

  it("scrolls to an item by key at once; an unknown key does nothing", async () => {
    const api: { current: VirtualListApi | null } = { current: null };
    render(<Harness items={rows(500)} apiRef={api} />);
    await vi.waitFor(() => expect(api.current).not.toBeNull());
    act(() => api.current!.scrollToKey("k-250"));
    expect(scroller().scrollTop).toBe(250 * 60 + 16);
    await vi.waitFor(() => expect(drawnKeys()[0]).toBe("k-250"));
    act(() => api.current!.scrollToKey("nope"));
    expect(scroller().scrollTop).toBe(250 * 60 + 16);
    cleanup();
    expect(api.current).toBeNull();
  });

  it("keeps items a selection touches drawn while they are scrolled away, and lets them go after", async () => {
    render(<Harness items={rows(500)} />);
    await vi.waitFor(() => expect(wrapper("k-2")).not.toBeNull());
    const from = document.querySelector('[data-row="k-0"]')!.firstChild!;
    const to = document.querySelector('[data-row="k-2"]')!.firstChild!;
    document.getSelection()!.setBaseAndExtent(from, 0, to, 2);
    await scrollTo(200 * 60);
    expect(drawnKeys().slice(0, 4)).toEqual(["k-0", "k-1", "k-2", "k-199"]);
    expect(document.getSelection()!.toString()).toContain("行 k-1");
    act(() => document.getSelection()!.removeAllRanges());
    await vi.waitFor(() => expect(drawnKeys()[0]).toBe("k-199"));
  });

  it("keeps items drawn for a selection made backwards, and none for a selection without text", async () => {
    render(<Harness items={rows(500)} />);
    await vi.waitFor(() => expect(wrapper("k-2")).not.toBeNull());
    const from = document.querySelector('[data-row="k-0"]')!.firstChild!;
    const to = document.querySelector('[data-row="k-2"]')!.firstChild!;
    document.getSelection()!.setBaseAndExtent(to, 2, from, 0);
    await scrollTo(200 * 60);
    expect(drawnKeys().slice(0, 4)).toEqual(["k-0", "k-1", "k-2", "k-199"]);
    await scrollTo(0);
    act(() => document.getSelection()!.setBaseAndExtent(from, 1, from, 1));
    await scrollTo(200 * 60);
    await vi.waitFor(() => expect(drawnKeys()[0]).toBe("k-199"));
  });

  it("reports once, 200 ms after a change, that the last item is not drawn", async () => {
    // The report's timer runs when the test moves the clock, so a slow machine can neither
    // hide a repeated report nor show one early; frames and layout stay real.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const anomaly = vi.fn();
      const view = render(<Harness items={rows(3)} onRenderAnomaly={anomaly} />);
      view.rerender(<Harness items={rows(500)} onRenderAnomaly={anomaly} />);
      await act(() => vi.advanceTimersByTimeAsync(RENDER_ANOMALY_DELAY_MS - 1));
      expect(anomaly).not.toHaveBeenCalled();
      await act(() => vi.advanceTimersByTimeAsync(1));
      expect(anomaly).toHaveBeenCalledExactlyOnceWith({ key: "k-499", index: 499, itemCount: 500 });
      view.rerender(<Harness items={rows(500)} onRenderAnomaly={anomaly} />);
      await act(() => vi.advanceTimersByTimeAsync(3 * RENDER_ANOMALY_DELAY_MS));
      expect(anomaly).toHaveBeenCalledTimes(1);
      view.rerender(<Harness items={rows(501)} onRenderAnomaly={anomaly} />);
      await act(() => vi.advanceTimersByTimeAsync(RENDER_ANOMALY_DELAY_MS));
      expect(anomaly).toHaveBeenCalledTimes(2);
      expect(anomaly).toHaveBeenLastCalledWith({ key: "k-500", index: 500, itemCount: 501 });
      // All drawn: nothing to report.
      cleanup();
      const quiet = vi.fn();
      render(<Harness items={rows(4)} onRenderAnomaly={quiet} />);
      await vi.waitFor(() => expect(drawnKeys()).toEqual(["k-0", "k-1", "k-2", "k-3"]));
      await act(() => vi.advanceTimersByTimeAsync(3 * RENDER_ANOMALY_DELAY_MS));
      expect(quiet).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });
});

/** A chat panel as the chat view lays it out: the list, the strip and the bottom button. */
function ChatPanel({ chat, conversationId }: { chat: ChatBlocks; conversationId: string }) {
  const [scrollEl, setScrollEl] = useState<HTMLDivElement | null>(null);
  const [activeKey, setActiveKey] = useState<string | null>(null);
  const api = useRef<VirtualListApi>(null);
  const items = buildMessageItems(chat.blocks, conversationId);
  const renderItem = useCallback((item: MessageItem): ReactNode => {
    if (item.kind === "user")
      return <div className="ml-auto w-fit max-w-[70%] rounded-lg bg-primary px-3 py-2 text-primary-foreground">{item.block.text}</div>;
    return (
      <div className="flex flex-col gap-2 py-2">
        {item.blocks.map((b, i) => (
          <p key={i} className="text-sm text-foreground" style={{ minHeight: 380 }}>
            {b.kind === "text" ? b.text : b.kind}
          </p>
        ))}
      </div>
    );
  }, []);
  return (
    <div className="relative bg-background" style={{ width: 900, height: 800 }}>
      <div ref={setScrollEl} data-testid="chat-scroll" className="h-full overflow-y-auto px-12">
        <VirtualList
          items={items}
          itemKey={(item) => item.key}
          itemMinSize={60}
          itemEstimatedSize={140}
          paddingTop={16}
          paddingBottom={16}
          scrollEl={scrollEl}
          renderItem={renderItem}
          apiRef={api}
          onActiveItemChange={setActiveKey}
        />
      </div>
      <JumpStrip entries={buildJumpEntries(chat.blocks, conversationId)} activeKey={activeKey} onJump={(key) => api.current?.scrollToKey(key)} />
      <ScrollBottomWatcher scrollEl={scrollEl} watchKey={`${conversationId}:${items.length > 0}`}>
        {(show) =>
          show ? (
            <button type="button" className="absolute bottom-4 left-1/2 rounded-full border bg-background px-3 py-1 text-sm shadow">
              回到底部
            </button>
          ) : null
        }
      </ScrollBottomWatcher>
    </div>
  );
}

function conversation(turns: number) {
  const chat = new ChatBlocks();
  for (let t = 0; t < turns; t++) {
    chat.addUserMessage(`第 ${t + 1} 个问题：请解释一下这一段代码为什么会在高负载下变慢，并给出改进建议`);
    chat.consume({ type: "content_block_start", index: 0, blockType: "text" });
    chat.consume({ type: "text_delta", index: 0, text: `第 ${t + 1} 个回答` });
    chat.consume({ type: "message_stop", stopReason: "end_turn" });
  }
  return chat;
}

describe("the chat panel's navigation", () => {
  it("marks the user message before the answer group at the viewport's centre, and jumps on a press", async () => {
    render(<ChatPanel chat={conversation(12)} conversationId="conv_nav" />);
    const strip = await vi.waitFor(() => screen.getByRole("navigation", { name: "消息跳转" }));
    expect(strip.querySelectorAll("button")).toHaveLength(12);
    const scroll = screen.getByTestId("chat-scroll");
    const answer = () => wrapper("conv_nav:a-7")!;
    // Put the fourth answer group (blocks 7…) across the viewport's centre.
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /^跳转到消息:第 4 个问题/ }));
    });
    await vi.waitFor(() => expect(answer()).not.toBeNull());
    await act(async () => {
      scroll.scrollTop = answer().offsetTop + new DOMMatrixReadOnly(getComputedStyle(answer()).transform).m42 - 300;
      await new Promise<void>((resolve) => scroll.addEventListener("scroll", () => resolve(), { once: true }));
    });
    await vi.waitFor(() =>
      expect(screen.getByRole("button", { name: /^跳转到消息:第 4 个问题/ }).getAttribute("aria-current")).toBe("true"),
    );
    expect(strip.querySelectorAll('[aria-current="true"]')).toHaveLength(1);
    await page.screenshot({ path: `${ARTIFACTS}/virtual-list-jump-strip.png` });
    await userEvent.hover(strip);
    await page.screenshot({ path: `${ARTIFACTS}/virtual-list-jump-strip-open.png` });
    await userEvent.unhover(strip);
  });

  it("shows the bottom button once the view is more than 300 px short of the end", async () => {
    render(<ChatPanel chat={conversation(12)} conversationId="conv_bottom" />);
    const scroll = await vi.waitFor(() => screen.getByTestId("chat-scroll"));
    await vi.waitFor(() => expect(scroll.scrollHeight).toBeGreaterThan(4000));
    const set = async (top: number) => {
      await act(async () => {
        scroll.scrollTop = top;
        await new Promise<void>((resolve) => scroll.addEventListener("scroll", () => resolve(), { once: true }));
      });
    };
    await set(scroll.scrollHeight);
    // The list may still grow as the last items are measured: go to the end again.
    await set(scroll.scrollHeight);
    expect(screen.queryByRole("button", { name: "回到底部" })).toBeNull();
    await set(scroll.scrollHeight - scroll.clientHeight - 299);
    expect(screen.queryByRole("button", { name: "回到底部" })).toBeNull();
    await set(scroll.scrollHeight - scroll.clientHeight - 301);
    expect(screen.getByRole("button", { name: "回到底部" })).toBeTruthy();
    await page.screenshot({ path: `${ARTIFACTS}/virtual-list-bottom-button.png` });
  });
});
