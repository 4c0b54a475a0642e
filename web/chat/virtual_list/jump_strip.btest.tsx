// The jump strip of a long conversation in real Chromium layout: what shows where the
// strip is scrolled, and the keys that move the focus to markers out of its view.
import "../../shell/styles.css";
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { userEvent } from "vitest/browser";
import { JumpStrip } from "./jump_strip";

afterEach(cleanup);

const entries = Array.from({ length: 1000 }, (_, i) => ({ key: `c:u-${i * 2}`, preview: `第 ${i} 问`, coversKeys: [`c:u-${i * 2}`] }));

function renderStrip() {
  render(
    <div className="relative" style={{ width: 600, height: 800 }}>
      <JumpStrip entries={entries} activeKey={null} onJump={() => undefined} />
    </div>,
  );
  return screen.getByRole("navigation", { name: "消息跳转" });
}

/** The marker's label drawn at a point of the strip, if any. */
function markerAt(x: number, y: number): string | null {
  return document.elementFromPoint(x, y)?.closest("button")?.getAttribute("aria-label") ?? null;
}

/** The labels of the markers seen in the strip's view, top to bottom, by what is drawn at each marker's height. */
function seen(strip: HTMLElement): (string | null)[] {
  const box = strip.getBoundingClientRect();
  const out: (string | null)[] = [];
  for (let y = box.top + 4 + 15; y < box.bottom - 4; y += 30) out.push(markerAt(box.right - 8, y));
  return out;
}

const inView = (el: Element, strip: HTMLElement) => {
  const box = el.getBoundingClientRect();
  const view = strip.getBoundingClientRect();
  return box.top >= view.top - 0.5 && box.bottom <= view.bottom + 0.5;
};

describe("the jump strip of a long conversation", () => {
  it("shows the markers of its scroll offset, one after another, with few drawn", async () => {
    const strip = renderStrip();
    expect(strip.querySelectorAll("button").length).toBeLessThan(60);
    const top = seen(strip);
    expect(top.length).toBeGreaterThan(10);
    expect(top).toEqual(top.map((_, i) => `跳转到消息:第 ${i} 问`));
    for (const offset of [15_000, 29_000, 4_500]) {
      await act(async () => {
        const scrolled = new Promise<void>((resolve) => strip.addEventListener("scroll", () => resolve(), { once: true }));
        strip.scrollTop = offset;
        await scrolled;
      });
      // The marker under the first row's centre (the markers begin 4 px down the strip).
      const first = Math.floor((strip.scrollTop + 15) / 30);
      await vi.waitFor(() => {
        const labels = seen(strip);
        expect(labels).toEqual(labels.map((_, i) => `跳转到消息:第 ${first + i} 问`));
      });
      expect(strip.querySelectorAll("button").length).toBeLessThan(60);
    }
  });

  it("takes the focus to markers out of view and shows them", async () => {
    const strip = renderStrip();
    await userEvent.tab();
    const focused = () => document.activeElement as HTMLElement;
    expect(focused().getAttribute("aria-label")).toBe("跳转到消息:第 999 问");
    const steps: [string, string][] = [
      ["{Home}", "第 0 问"],
      ["{ArrowUp}", "第 999 问"],
      ["{ArrowUp}", "第 998 问"],
      ["{ArrowDown}", "第 999 问"],
      ["{ArrowDown}", "第 0 问"],
    ];
    for (const [key, label] of steps) {
      await userEvent.keyboard(key);
      expect(focused().getAttribute("aria-label")).toBe(`跳转到消息:${label}`);
      await vi.waitFor(() => expect(inView(focused(), strip)).toBe(true));
      // What is seen around it is drawn too.
      await vi.waitFor(() => expect(seen(strip)).not.toContain(null));
    }
    for (let i = 0; i < 30; i++) await userEvent.keyboard("{ArrowDown}");
    expect(focused().getAttribute("aria-label")).toBe("跳转到消息:第 30 问");
    await vi.waitFor(() => expect(inView(focused(), strip)).toBe(true));
    await vi.waitFor(() => expect(seen(strip)).not.toContain(null));
    expect(strip.querySelectorAll("button").length).toBeLessThan(60);
  });
});
