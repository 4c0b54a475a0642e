import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { tabbableIn } from "../../shell/kit";
import { JumpStrip } from "./jump_strip";

afterEach(cleanup);

const entries = Array.from({ length: 120 }, (_, i) => ({ key: `c:u-${i * 2}`, preview: `第 ${i} 问`, coversKeys: [`c:u-${i * 2}`, `c:a-${i * 2 + 1}`] }));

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
});
