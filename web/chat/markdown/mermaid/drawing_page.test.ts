// @vitest-environment jsdom
// The window's page with the host's drawing page: the page asks the host for the drawing page,
// sends its diagrams over the channel the host names, and the drawing page (here in the same
// realm, on a channel object of its own) draws them.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DiagramViewClient, DRAWING_PAGE_LOST, drawingTimedOut, type DiagramMessage } from "../../../platform/diagram_view";

const CHANNEL = "kelvro-diagrams-test";
const initialize = vi.fn();
const render = vi.fn();
vi.mock("mermaid", () => ({ default: { initialize, parse: vi.fn(() => Promise.resolve({})), render } }));
// The page's own frame must not be opened: the host's drawing page draws.
const openDrawingFrame = vi.hoisted(() => vi.fn(() => Promise.reject(new Error("no frame in the window"))));
vi.mock("./drawing_frame", () => ({ openDrawingFrame }));
// The window's host: it answers `diagram_view` with the channel's name.
const invoke = vi.hoisted(() => vi.fn());
vi.mock("../../../platform/ipc", () => ({ invoke }));

const { diagramCache, renderDiagram } = await import("./renderer");
const { serveDrawings } = await import("./drawing_page");

const channels: BroadcastChannel[] = [];
function channel(): BroadcastChannel {
  const opened = new BroadcastChannel(CHANNEL);
  channels.push(opened);
  return opened;
}

/** The drawing side of the channel, answering each request with `answer`. */
function drawingSide(answer: (request: Extract<DiagramMessage, { kind: "draw" }>) => DiagramMessage | null): DiagramMessage[] {
  const side = channel();
  const seen: DiagramMessage[] = [];
  side.onmessage = (event: MessageEvent<DiagramMessage>) => {
    seen.push(event.data);
    if (event.data.kind !== "draw") return;
    const reply = answer(event.data);
    if (reply) side.postMessage(reply);
  };
  return seen;
}

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue({ channel: CHANNEL });
});
afterEach(() => {
  for (const opened of channels.splice(0)) opened.close();
});

describe("diagrams drawn by the host's drawing page", () => {
  beforeEach(() => {
    diagramCache.clear();
    render.mockReset();
    render.mockImplementation((id: string, source: string) =>
      Promise.resolve({ svg: `<svg id="${id}" viewBox="0 0 30 40" width="100%"><text>${source}</text></svg>` }),
    );
  });

  it("draws there, not in a frame of the page, and fails with the renderer's message", async () => {
    serveDrawings(channel());
    const signal = new AbortController().signal;
    const svg = await renderDiagram("graph TD; A-->B", signal);
    expect(svg).toMatch(/^<svg width="30" height="40" id="mmd-1" viewBox="0 0 30 40"><text>graph TD; A--&gt;B<\/text>/);
    expect(initialize).toHaveBeenCalledWith(expect.objectContaining({ theme: "default", securityLevel: "strict" }));
    expect(openDrawingFrame).not.toHaveBeenCalled();
    expect(invoke).toHaveBeenCalledWith("diagram_view", { fresh: false });

    render.mockImplementation(() => Promise.reject(new Error("Parse error on line 2")));
    await expect(renderDiagram("graph TD; A-->", signal)).rejects.toThrow("Parse error on line 2");
  });

  it("sends again what the drawing page missed before it listened", async () => {
    const onlooker = channel();
    const requests: DiagramMessage[] = [];
    onlooker.onmessage = (event: MessageEvent<DiagramMessage>) => requests.push(event.data);
    const drawn = renderDiagram("graph LR; X-->Y", new AbortController().signal);
    // The page's request has gone out while no drawing page listened; one starts and says so.
    await vi.waitFor(() => expect(requests.map((m) => m.kind)).toEqual(["draw"]));
    serveDrawings(channel());
    await expect(drawn).resolves.toContain("graph LR; X--&gt;Y");
    expect(render).toHaveBeenCalledTimes(1);
  });

  it("takes in only what the sanitiser keeps of the SVG it is sent: no script, no handler, the labels kept", async () => {
    drawingSide((request) => ({
      kind: "drawn",
      id: request.id,
      svg:
        '<svg viewBox="0 0 10 10"><style>.node{fill:red}</style><image href="x" onerror="window.ran=1"/>' +
        '<script>window.ran=2</script><a href="javascript:window.ran=3"><text>link</text></a>' +
        '<foreignObject width="9" height="9"><div xmlns="http://www.w3.org/1999/xhtml"><span class="nodeLabel">标签</span>' +
        '<img src="x" onerror="window.ran=4"></div></foreignObject></svg>',
    }));
    const svg = await renderDiagram("graph TD; hostile", new AbortController().signal);
    expect(svg).not.toMatch(/onerror|<script|javascript:/i);
    expect(svg).toContain("<style>.node{fill:red}</style>");
    expect(svg).toContain('<span class="nodeLabel">标签</span>');
    expect(svg).toMatch(/<image href="x"/);
    // Kept as sanitised: the cache gives the same text again.
    await expect(renderDiagram("graph TD; hostile", new AbortController().signal)).resolves.toBe(svg);
  });
});

describe("DiagramViewClient", () => {
  it("fails a drawing still waiting when the drawing page starts a second time, and ignores replies to nobody", async () => {
    const page = channel();
    const seen: DiagramMessage[] = [];
    page.onmessage = (event: MessageEvent<DiagramMessage>) => seen.push(event.data);
    const client = new DiagramViewClient(channel(), { open: () => Promise.resolve() });
    const drawing = client.draw("graph TD; A-->B", "dark");
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    expect(seen[0]).toMatchObject({ kind: "draw", source: "graph TD; A-->B", theme: "dark" });

    page.postMessage({ kind: "drawn", id: "someone-else", svg: "<svg/>" } satisfies DiagramMessage);
    page.postMessage({ kind: "ready" } satisfies DiagramMessage);
    await vi.waitFor(() => expect(seen).toHaveLength(2));
    expect(seen[1]).toEqual(seen[0]);
    page.postMessage({ kind: "ready" } satisfies DiagramMessage);
    await expect(drawing).rejects.toThrow(DRAWING_PAGE_LOST);
  });

  it("fails a drawing that is never answered within the limit, asks for a fresh drawing page, and draws the next diagram", async () => {
    vi.useFakeTimers();
    try {
      const open = vi.fn((_fresh: boolean) => Promise.resolve());
      const hung = new Set<string>();
      const seen = drawingSide((request) => {
        if (request.source === "graph TD; loop") {
          hung.add(request.id);
          return null; // the drawing side never answers this one
        }
        return { kind: "drawn", id: request.id, svg: `<svg><text>${request.source}</text></svg>` };
      });
      const client = new DiagramViewClient(channel(), { timeLimitMs: 1_000, open });

      const stuck = client.draw("graph TD; loop", "light");
      const failure = expect(stuck).rejects.toThrow(drawingTimedOut(1_000));
      await vi.waitFor(() => expect(hung.size).toBe(1));
      expect(open.mock.calls).toEqual([[false]]);
      await vi.advanceTimersByTimeAsync(1_000);
      await failure;
      expect(drawingTimedOut(1_000)).toBe("图表在 1 秒内没有画完，绘图页面已重新载入，可以重新生成或简化这张图");
      expect(open.mock.calls).toEqual([[false], [true]]);

      await expect(client.draw("graph TD; next", "light")).resolves.toBe("<svg><text>graph TD; next</text></svg>");
      expect(seen.map((m) => m.kind)).toEqual(["draw", "draw"]);
      // The answer that came too late, if it ever does, goes to nobody.
      await vi.advanceTimersByTimeAsync(5_000);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("without a drawing page of the host", () => {
  it("draws in the page's own frame when the host answers no channel", async () => {
    vi.resetModules();
    invoke.mockResolvedValue(null);
    const frameRender = vi.fn(() => Promise.resolve({ svg: '<svg viewBox="0 0 5 5"><g onclick="x()"></g></svg>' }));
    openDrawingFrame.mockResolvedValueOnce({
      mermaid: { initialize: vi.fn(), parse: vi.fn(() => Promise.resolve({})), render: frameRender },
      document,
    } as never);
    const fresh = await import("./renderer");
    await expect(fresh.renderDiagram("graph TD; F-->G", new AbortController().signal)).resolves.toBe(
      '<svg width="5" height="5" viewBox="0 0 5 5"><g></g></svg>',
    );
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(frameRender).toHaveBeenCalledTimes(1);
  });
});
