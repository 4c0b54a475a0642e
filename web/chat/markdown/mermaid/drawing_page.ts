// The drawing document opened by the window's host as a page of its own (see
// platform/diagram_view.ts): it draws the diagrams the window's page sends over the channel the
// host named for the two, one after another, and sends back each SVG or the renderer's failure.
import type { DiagramMessage, DiagramTheme } from "../../../platform/diagram_view";
import { failureMessage, initializeRenderer, renderInto, type Mermaid } from "./render_setup";

let renderer: Promise<Mermaid> | null = null;
let theme: DiagramTheme | null = null;
let counter = 0;
let queue: Promise<void> = Promise.resolve();

async function draw(source: string, wanted: DiagramTheme): Promise<string> {
  renderer ??= import("mermaid").then((m) => m.default);
  const mermaid = await renderer;
  if (theme !== wanted) {
    initializeRenderer(mermaid, wanted);
    theme = wanted;
  }
  counter += 1;
  return renderInto(mermaid, document, `mmd-${counter.toString(36)}`, source);
}

/** Listens on the channel and says so. */
export function serveDrawings(channel: BroadcastChannel): void {
  channel.onmessage = (event: MessageEvent<DiagramMessage>) => {
    const message = event.data;
    if (message.kind !== "draw") return;
    queue = queue.then(async () => {
      try {
        channel.postMessage({ kind: "drawn", id: message.id, svg: await draw(message.source, message.theme) } satisfies DiagramMessage);
      } catch (err) {
        channel.postMessage({ kind: "failed", id: message.id, message: failureMessage(err) } satisfies DiagramMessage);
      }
    });
  };
  channel.postMessage({ kind: "ready" } satisfies DiagramMessage);
}
