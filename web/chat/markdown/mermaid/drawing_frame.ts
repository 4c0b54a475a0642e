// The diagram renderer runs in a document of its own: an invisible frame of the page, same
// origin, with the renderer loaded in the frame's realm. The renderer draws each diagram in an
// element it appends to its document's body, with a style sheet of the diagram's own, measures
// it there and takes it away again. Done in the page's document, taking that style sheet away
// made the page rebuild its styles from all of its sheets for every element of the
// conversation: 200–350 ms in a long conversation, once per diagram, in the drawing's task.
// In the frame's document that costs next to nothing; the page only receives the SVG text.

import type { Mermaid } from "./render_setup";

/** The frame's window once its script has run. */
export interface DrawingFrameWindow extends Window {
  kelvroDiagramRenderer?: Promise<Mermaid>;
}

export interface DrawingFrame {
  mermaid: Mermaid;
  /** The document the renderer draws in. */
  document: Document;
}

export const DRAWING_FRAME_URL = "/chat/markdown/mermaid/drawing_frame.html";

/** Opens the frame and loads the renderer in it. */
export function openDrawingFrame(): Promise<DrawingFrame> {
  return new Promise((resolve, reject) => {
    const frame = document.createElement("iframe");
    frame.src = DRAWING_FRAME_URL;
    frame.title = "diagram drawing";
    frame.tabIndex = -1;
    frame.setAttribute("aria-hidden", "true");
    // Laid out (the renderer measures its drawings), never shown, out of the page's flow.
    frame.style.cssText =
      "position:fixed;left:0;top:0;width:1024px;height:768px;border:0;visibility:hidden;pointer-events:none;z-index:-1;";
    frame.addEventListener(
      "load",
      () => {
        const win: DrawingFrameWindow | null = frame.contentWindow;
        const renderer = win?.kelvroDiagramRenderer;
        if (!win || !renderer) {
          frame.remove();
          reject(new Error("图表渲染器未能加载"));
          return;
        }
        renderer.then(
          (mermaid) => resolve({ mermaid, document: win.document }),
          (err: unknown) => {
            frame.remove();
            reject(err instanceof Error ? err : new Error(String(err)));
          },
        );
      },
      { once: true },
    );
    document.body.appendChild(frame);
  });
}
