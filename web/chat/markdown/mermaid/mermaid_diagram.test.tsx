import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const render_ = vi.fn((id: string, source: string) => Promise.resolve({ svg: `<svg id="${id}" viewBox="0 0 10 20"><text>${source}</text></svg>` }));
vi.mock("mermaid", () => ({ default: { initialize: vi.fn(), parse: vi.fn(() => Promise.resolve({})), render: render_ } }));
// The renderer's frame is the test's own document (__mocks__/drawing_frame.ts).
vi.mock("./drawing_frame");

const { MermaidDiagram } = await import("./mermaid_diagram");
const { diagramCache } = await import("./renderer");
const { TYPING_PAUSE_MS } = await import("./typing");

// The page's view as an observer sees it: elements are in it when a test says so.
class FakeObserver {
  static all: FakeObserver[] = [];
  readonly elements = new Set<Element>();
  constructor(private readonly callback: IntersectionObserverCallback) {
    FakeObserver.all.push(this);
  }
  observe(element: Element) {
    this.elements.add(element);
  }
  disconnect() {
    this.elements.clear();
  }
  static show(element: Element, isIntersecting = true) {
    for (const o of FakeObserver.all)
      if (o.elements.has(element)) o.callback([{ target: element, isIntersecting } as IntersectionObserverEntry], o as unknown as IntersectionObserver);
  }
}

describe("MermaidDiagram", () => {
  beforeEach(() => {
    diagramCache.clear();
    render_.mockClear();
    FakeObserver.all = [];
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    // The drawn diagram's layer fits itself on resizes.
    vi.stubGlobal(
      "ResizeObserver",
      class {
        observe() {}
        disconnect() {}
      },
    );
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });

  it("draws a diagram once it comes near the view, and keeps it drawn when it leaves", async () => {
    const { container } = render(
      <>
        <MermaidDiagram source="graph TD; A-->B" />
        <MermaidDiagram source="graph TD; C-->D" />
      </>,
    );
    const [first, second] = [...container.querySelectorAll("[data-testid=mermaid-diagram]")];
    expect(first!.getAttribute("data-state")).toBe("loading");
    expect(first!.textContent).toContain("图表生成中...");

    act(() => FakeObserver.show(second!));
    await waitFor(() => expect(second!.getAttribute("data-state")).toBe("ready"));
    expect(render_).toHaveBeenCalledOnce();
    expect(render_).toHaveBeenCalledWith(expect.any(String), "graph TD; C-->D");
    expect(first!.getAttribute("data-state")).toBe("loading");

    act(() => FakeObserver.show(second!, false));
    expect(second!.getAttribute("data-state")).toBe("ready");
    act(() => FakeObserver.show(first!));
    await waitFor(() => expect(first!.getAttribute("data-state")).toBe("ready"));
    expect(render_).toHaveBeenCalledTimes(2);
  });

  it("keeps a diagram that comes near the view while the user types waiting, and draws it once typing pauses", async () => {
    vi.useFakeTimers();
    try {
      const composer = document.body.appendChild(document.createElement("textarea"));
      const { container } = render(<MermaidDiagram source="graph TD; E-->F" />);
      const card = container.querySelector("[data-testid=mermaid-diagram]")!;
      const type = async (keys: number) => {
        for (let i = 0; i < keys; i++) {
          composer.dispatchEvent(new KeyboardEvent("keydown", { key: "x", bubbles: true }));
          await act(() => vi.advanceTimersByTimeAsync(150));
        }
      };
      await type(2);
      act(() => FakeObserver.show(card));
      await type(20);
      expect(render_).not.toHaveBeenCalled();
      expect(card.getAttribute("data-state")).toBe("loading");
      expect(card.textContent).toContain("图表生成中...");

      await act(() => vi.advanceTimersByTimeAsync(TYPING_PAUSE_MS + 200));
      expect(render_).toHaveBeenCalledWith(expect.any(String), "graph TD; E-->F");
      expect(card.getAttribute("data-state")).toBe("ready");
      composer.remove();
    } finally {
      vi.useRealTimers();
    }
  });
});
