// The script of the diagram renderer's own document. In a frame of the page (see
// drawing_frame.ts), the renderer is loaded in this document's realm, so that it draws, measures
// and keeps its style sheets here. Opened by the window's host as a page of its own (see
// platform/diagram_view.ts), whose script names the channel to the window's page, it draws what
// that page sends it.
import type { DiagramViewWindow } from "../../../platform/diagram_view";
import type { DrawingFrameWindow } from "./drawing_frame";
import { serveDrawings } from "./drawing_page";

const channel = (window as DiagramViewWindow).kelvroDiagramChannel;
if (typeof channel === "string") serveDrawings(new BroadcastChannel(channel));
else (window as DrawingFrameWindow).kelvroDiagramRenderer = import("mermaid").then((m) => m.default);
