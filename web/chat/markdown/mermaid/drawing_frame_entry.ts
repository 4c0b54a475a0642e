// The script of the diagram renderer's own document. In a frame of the page (see
// drawing_frame.ts), the renderer is loaded in this document's realm, so that it draws, measures
// and keeps its style sheets here. Opened by the window's host as a page of its own (see
// platform/diagram_view.ts), it draws what the page sends it.
import type { DrawingFrameWindow } from "./drawing_frame";
import { serveDrawings } from "./drawing_page";

if (window.top === window) serveDrawings();
else (window as DrawingFrameWindow).kelvroDiagramRenderer = import("mermaid").then((m) => m.default);
