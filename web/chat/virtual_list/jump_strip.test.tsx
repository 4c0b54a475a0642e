import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { tabbableIn } from "../../shell/kit";
import { JumpStrip } from "./jump_strip";

afterEach(cleanup);

const entriesOf = (count: number) =>
  Array.from({ length: count }, (_, i) => ({ key: `c:u-${i * 2}`, preview: `第 ${i} 问`, coversKeys: [`c:u-${i * 2}`, `c:a-${i * 2 + 1}`] }));
const entries = entriesOf(120);

describe("the jump strip from the keyboard", () => {
  it("is one Tab stop however many messages there are, at the message in view", () => {
    const { container, rerender } = render(<JumpStrip entries={entries} activeKey={null} onJump={() => undefined} />);
    let stops = tabbableIn(container);
    expect(stops).toHaveLength(1);
    expect(stops[0]!.getAttribute("aria-label")).toBe("跳转到消息:第 119 问");
    rerender(<JumpStrip entries={entries} activeKey="c:a-11" onJump={() => undefined} />);
    stops = tabbableIn(container);
    expect(stops.map((b) => b.getAttribute("aria-label"))).toEqual(["跳转到消息:第 5 问"]);
  });

  it("moves among the markers with the arrow keys, Home and End, and jumps with a press", () => {
    const onJump = vi.fn();
    render(<JumpStrip entries={entries.slice(0, 4)} activeKey="c:u-2" onJump={onJump} />);
    const label = () => document.activeElement?.getAttribute("aria-label");
    screen.getByRole("button", { name: "跳转到消息:第 1 问" }).focus();
    const press = (key: string) => fireEvent.keyDown(document.activeElement!, { key });
    press("ArrowDown");
    expect(label()).toBe("跳转到消息:第 2 问");
    press("ArrowUp");
    press("ArrowUp");
    expect(label()).toBe("跳转到消息:第 0 问");
    press("ArrowUp");
    expect(label()).toBe("跳转到消息:第 3 问");
    press("Home");
    expect(label()).toBe("跳转到消息:第 0 问");
    press("End");
    expect(label()).toBe("跳转到消息:第 3 问");
    fireEvent.click(document.activeElement!);
    expect(onJump).toHaveBeenCalledWith("c:u-6");
  });

  it("draws only the markers in its view, and the keys still reach every marker", () => {
    render(<JumpStrip entries={entriesOf(1000)} activeKey={null} onJump={() => undefined} />);
    const strip = screen.getByRole("navigation", { name: "消息跳转" });
    const drawn = () => strip.querySelectorAll("button").length;
    const label = () => document.activeElement?.getAttribute("aria-label");
    const press = (key: string) => fireEvent.keyDown(document.activeElement!, { key });
    expect(drawn()).toBeLessThan(60);
    // The Tab stop (the last marker) is drawn though the strip shows its top.
    tabbableIn(strip)[0]!.focus();
    expect(label()).toBe("跳转到消息:第 999 问");
    const walk: [string, string][] = [
      ["ArrowUp", "第 998 问"],
      ["Home", "第 0 问"],
      ["ArrowLeft", "第 999 问"],
      ["ArrowRight", "第 0 问"],
      ["End", "第 999 问"],
      ["ArrowDown", "第 0 问"],
    ];
    for (const [key, reached] of walk) {
      press(key);
      expect([key, label()]).toEqual([key, `跳转到消息:${reached}`]);
      expect(drawn()).toBeLessThan(60);
    }
    for (let i = 0; i < 40; i++) press("ArrowDown");
    expect(label()).toBe("跳转到消息:第 40 问");
    expect(drawn()).toBeLessThan(60);
    expect(strip.querySelectorAll('[tabindex="0"]')).toHaveLength(1);
  });
});
