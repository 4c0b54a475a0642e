// The window's webview, and the files dragged onto it.
import { listen, WindowEvents, type UnlistenFn } from "./event";
import { callService } from "./service";

const SERVICE = "webview";

export interface PhysicalPosition {
  x: number;
  y: number;
}

/**
 * A file drag over the window. Positions are physical pixels: divide by
 * `window.devicePixelRatio` to compare with the page's rectangles. "enter" and
 * "drop" carry the absolute paths; dropped paths become readable.
 */
export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: PhysicalPosition }
  | { type: "over"; position: PhysicalPosition }
  | { type: "leave"; position: PhysicalPosition }
  | { type: "drop"; paths: string[]; position: PhysicalPosition };

export function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
  return listen<DragDropEvent>(WindowEvents.dragDrop, (e) => handler(e.payload));
}

export interface WebviewInfo {
  label: string;
  windowLabel: string;
}

export function getAllWebviews(): Promise<WebviewInfo[]> {
  return callService<WebviewInfo[]>(SERVICE, "get_all_webviews");
}

/** The webview's size in physical pixels. */
export function size(): Promise<{ width: number; height: number }> {
  return callService<{ width: number; height: number }>(SERVICE, "webview_size");
}

export function position(): Promise<PhysicalPosition> {
  return callService<PhysicalPosition>(SERVICE, "webview_position");
}
