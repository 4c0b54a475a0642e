// @vitest-environment jsdom
// The renderer's load and its drawings wait for a pause in the user's typing.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

const loaded = vi.fn();
const parse = vi.fn((_source: string) => Promise.resolve({}));
const render = vi.fn((id: string, _source: string) => Promise.resolve({ svg: `<svg id="${id}" viewBox="0 0 1 1"></svg>` }));
vi.mock("mermaid", () => {
  loaded();
  return { default: { initialize: vi.fn(), parse, render } };
});
// The renderer's frame is the test's own document (__mocks__/drawing_frame.ts).
vi.mock("./drawing_frame");

const { diagramCache, renderDiagram } = await import("./renderer");
const { TYPING_PAUSE_MS } = await import("./typing");

const KEY_GAP_MS = 150;

function typeInto(target: HTMLElement, keys: number): Promise<void> {
  return (async () => {
    for (let i = 0; i < keys; i++) {
      target.dispatchEvent(new KeyboardEvent("keydown", { key: "x", bubbles: true }));
      await vi.advanceTimersByTimeAsync(KEY_GAP_MS);
    }
  })();
}

describe("drawing while the user types", () => {
  const composer = document.createElement("textarea");
  // One fake clock for the file: the time of the last key carries over from test to test.
  beforeAll(() => vi.useFakeTimers());
  afterAll(() => vi.useRealTimers());
  beforeEach(async () => {
    await vi.advanceTimersByTimeAsync(TYPING_PAUSE_MS);
    document.body.append(composer);
    diagramCache.clear();
    parse.mockClear();
    render.mockClear();
  });
  afterEach(() => composer.remove());

  it("neither loads the renderer nor draws while keys come into a text field, and does both once they pause", async () => {
    await typeInto(composer, 2);
    const drawn = renderDiagram("graph TD; A-->B", new AbortController().signal);
    await typeInto(composer, 20);
    expect(loaded).not.toHaveBeenCalled();
    expect(render).not.toHaveBeenCalled();

    await vi.advanceTimersByTimeAsync(TYPING_PAUSE_MS + 200);
    expect(loaded).toHaveBeenCalledOnce();
    expect(render).toHaveBeenCalledOnce();
    await expect(drawn).resolves.toMatch(/^<svg /);
  });

  it("holds the next drawing when typing starts during one", async () => {
    let finish = () => {};
    render.mockImplementationOnce(
      (id: string, _source: string) => new Promise((resolve) => (finish = () => resolve({ svg: `<svg id="${id}" viewBox="0 0 1 1"></svg>` }))),
    );
    const signal = new AbortController().signal;
    const first = renderDiagram("graph A", signal);
    const second = renderDiagram("graph B", signal);
    // Nobody typed lately: the first starts after a frame.
    await vi.advanceTimersByTimeAsync(100);
    expect(render.mock.calls.map((call) => call[1])).toEqual(["graph A"]);
    const typing = typeInto(composer, 20);
    finish();
    await typing;
    await first;
    expect(render).toHaveBeenCalledOnce();
    await vi.advanceTimersByTimeAsync(TYPING_PAUSE_MS + 200);
    expect(render.mock.calls.map((call) => call[1])).toEqual(["graph A", "graph B"]);
    await second;
  });

  it("draws a diagram whose kind's module arrived while the user typed only once typing pauses", async () => {
    let arrive = () => {};
    parse.mockImplementationOnce(() => new Promise((resolve) => (arrive = () => resolve({}))));
    const drawn = renderDiagram("graph K", new AbortController().signal);
    await vi.advanceTimersByTimeAsync(100);
    expect(parse).toHaveBeenCalledExactlyOnceWith("graph K");
    const typing = typeInto(composer, 20);
    arrive();
    await typing;
    expect(render).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(TYPING_PAUSE_MS + 200);
    expect(render).toHaveBeenCalledOnce();
    await drawn;
  });

  it.each([
    ["the page itself (keys that scroll it)", () => document.body],
    ["a button", () => document.body.appendChild(document.createElement("button"))],
  ])("does not wait on keys into %s", async (_, target) => {
    const element = target();
    const drawn = renderDiagram("graph C", new AbortController().signal);
    await typeInto(element, 4);
    expect(render).toHaveBeenCalledOnce();
    await drawn;
  });
});
