// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const initialize = vi.fn();
const render = vi.fn();
vi.mock("mermaid", () => ({ default: { initialize, parse: vi.fn(() => Promise.resolve({})), render } }));
// The renderer's frame is the test's own document (__mocks__/drawing_frame.ts).
vi.mock("./drawing_frame");

const { Cancelled, diagramCache, noteThemeChange, renderDiagram } = await import("./renderer");

describe("renderDiagram", () => {
  beforeEach(() => {
    diagramCache.clear();
    initialize.mockReset();
    render.mockReset();
    render.mockImplementation((id: string, source: string) =>
      Promise.resolve({ svg: `<svg id="${id}" viewBox="0 0 10 20" width="100%" style="max-width:10px"><text>${source}</text></svg>` }),
    );
  });
  afterEach(() => {
    document.documentElement.classList.remove("dark");
    noteThemeChange();
  });

  it("initialises once per theme, caches per theme and source, and normalises the SVG", async () => {
    const signal = new AbortController().signal;
    const svg = await renderDiagram("  graph TD; A-->B \n", signal);
    expect(svg).toMatch(/^<svg width="10" height="20" id="mmd-[0-9a-z]+-[0-9a-z]+" viewBox="0 0 10 20">/);
    expect(render).toHaveBeenCalledWith(expect.stringMatching(/^mmd-/), "graph TD; A-->B");
    expect(await renderDiagram("graph TD; A-->B", signal)).toBe(svg);
    expect(render).toHaveBeenCalledTimes(1);
    expect(initialize).toHaveBeenCalledExactlyOnceWith({
      startOnLoad: false,
      theme: "default",
      fontFamily: "ui-sans-serif, system-ui, sans-serif",
      securityLevel: "strict",
    });

    document.documentElement.classList.add("dark");
    expect(noteThemeChange()).toBe(true);
    expect(diagramCache.keys()).toEqual([]);
    await renderDiagram("graph TD; A-->B", signal);
    expect(render).toHaveBeenCalledTimes(2);
    expect(initialize).toHaveBeenLastCalledWith(expect.objectContaining({ theme: "dark" }));
    expect(diagramCache.keys()).toEqual(["dark::graph TD; A-->B"]);
  });

  it("refuses an empty source and removes the renderer's element of a failed render", async () => {
    const signal = new AbortController().signal;
    await expect(renderDiagram(" \n ", signal)).rejects.toThrow("图表为空");
    render.mockImplementation((id: string) => {
      const leftover = document.createElement("div");
      leftover.id = `d${id}`;
      document.body.append(leftover);
      return Promise.reject(new Error("Parse error"));
    });
    await expect(renderDiagram("graph ???", signal)).rejects.toThrow("Parse error");
    expect(document.querySelector("[id^=dmmd-]")).toBeNull();
    expect(diagramCache.keys()).toEqual([]);
  });

  it("changes nothing once cancelled", async () => {
    const controller = new AbortController();
    const pending = renderDiagram("graph LR; X-->Y", controller.signal);
    controller.abort();
    await expect(pending).rejects.toBeInstanceOf(Cancelled);
    expect(diagramCache.keys()).toEqual([]);
  });

  it("draws diagrams started together one after the other, each in a task of its own", async () => {
    const marks: string[] = [];
    render.mockImplementation(async (id: string, source: string) => {
      marks.push(`start ${source}`);
      // A task queued while one diagram is drawn runs before the next diagram starts.
      setTimeout(() => marks.push(`task after ${source}`), 0);
      await Promise.resolve();
      marks.push(`end ${source}`);
      return { svg: `<svg id="${id}" viewBox="0 0 1 1"></svg>` };
    });
    const signal = new AbortController().signal;
    const cancelled = new AbortController();
    const drawn = Promise.all([renderDiagram("graph A", signal), renderDiagram("graph B", signal), renderDiagram("graph A", signal)]);
    const skipped = renderDiagram("graph C", cancelled.signal);
    cancelled.abort();
    await expect(skipped).rejects.toBeInstanceOf(Cancelled);
    const [a, b, again] = await drawn;
    expect(marks).toEqual(["start graph A", "end graph A", "task after graph A", "start graph B", "end graph B", "task after graph B"]);
    // The same source waiting behind its own first drawing takes that drawing.
    expect(again).toBe(a);
    expect(b).not.toBe(a);
  });
});
