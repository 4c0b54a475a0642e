// The script of the diagram renderer's own document (see drawing_frame.ts): the renderer is
// loaded in this document's realm, so that it draws, measures and keeps its style sheets here.
import type { DrawingFrameWindow } from "./drawing_frame";

(window as DrawingFrameWindow).kelvroDiagramRenderer = import("mermaid").then((m) => m.default);
