// @vitest-environment jsdom
// The window's page with the host's drawing page: the page sends its diagrams over the channel
// and the drawing page (here in the same realm, on a channel of its own) draws them.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DIAGRAM_CHANNEL, DiagramViewClient, DRAWING_PAGE_LOST, type DiagramMessage } from "../../../platform/diagram_view";

const initialize = vi.fn();
const render = vi.fn();
vi.mock("mermaid", () => ({ default: { initialize, parse: vi.fn(() => Promise.resolve({})), render } }));
// The page's own frame must not be opened: the host's drawing page draws.
const openDrawingFrame = vi.hoisted(() => vi.fn(() => Promise.reject(new Error("no frame in the window"))));
vi.mock("./drawing_frame", () => ({ openDrawingFrame }));

const { diagramCache, renderDiagram } = await import("./renderer");
const { serveDrawings } = await import("./drawing_page");

const channels: BroadcastChannel[] = [];
function drawingPage(): void {
  const channel = new BroadcastChannel(DIAGRAM_CHANNEL);
  channels.push(channel);
  serveDrawings(channel);
}

describe("diagrams drawn by the host's drawing page", () => {
  beforeEach(() => {
    document.documentElement.dataset.diagrams = "own-view";
    diagramCache.clear();
    render.mockReset();
    render.mockImplementation((id: string, source: string) =>
      Promise.resolve({ svg: `<svg id="${id}" viewBox="0 0 30 40" width="100%"><text>${source}</text></svg>` }),
    );
  });
  afterEach(() => {
    for (const channel of channels.splice(0)) channel.close();
    delete document.documentElement.dataset.diagrams;
  });

  it("draws there, not in a frame of the page, and fails with the renderer's message", async () => {
    drawingPage();
    const signal = new AbortController().signal;
    const svg = await renderDiagram("graph TD; A-->B", signal);
    expect(svg).toMatch(/^<svg width="30" height="40" id="mmd-1" viewBox="0 0 30 40"><text>graph TD; A-->B<\/text>/);
    expect(initialize).toHaveBeenCalledWith(expect.objectContaining({ theme: "default", securityLevel: "strict" }));
    expect(openDrawingFrame).not.toHaveBeenCalled();

    render.mockImplementation(() => Promise.reject(new Error("Parse error on line 2")));
    await expect(renderDiagram("graph TD; A-->", signal)).rejects.toThrow("Parse error on line 2");
  });

  it("sends again what the drawing page missed before it listened", async () => {
    const onlooker = new BroadcastChannel(DIAGRAM_CHANNEL);
    channels.push(onlooker);
    const requests: DiagramMessage[] = [];
    onlooker.onmessage = (event: MessageEvent<DiagramMessage>) => requests.push(event.data);
    const drawn = renderDiagram("graph LR; X-->Y", new AbortController().signal);
    // The page's request has gone out while no drawing page listened; one starts and says so.
    await vi.waitFor(() => expect(requests.map((m) => m.kind)).toEqual(["draw"]));
    drawingPage();
    await expect(drawn).resolves.toContain("graph LR; X-->Y");
    expect(render).toHaveBeenCalledTimes(1);
  });
});

describe("DiagramViewClient", () => {
  it("fails a drawing still waiting when the drawing page starts a second time, and ignores replies to nobody", async () => {
    const page = new BroadcastChannel(DIAGRAM_CHANNEL);
    const seen: DiagramMessage[] = [];
    page.onmessage = (event: MessageEvent<DiagramMessage>) => seen.push(event.data);
    const client = new DiagramViewClient();
    const drawing = client.draw("graph TD; A-->B", "dark");
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    expect(seen[0]).toMatchObject({ kind: "draw", source: "graph TD; A-->B", theme: "dark" });

    page.postMessage({ kind: "drawn", id: "someone-else", svg: "<svg/>" } satisfies DiagramMessage);
    page.postMessage({ kind: "ready" } satisfies DiagramMessage);
    await vi.waitFor(() => expect(seen).toHaveLength(2));
    expect(seen[1]).toEqual(seen[0]);
    page.postMessage({ kind: "ready" } satisfies DiagramMessage);
    await expect(drawing).rejects.toThrow(DRAWING_PAGE_LOST);
    page.close();
  });
});
