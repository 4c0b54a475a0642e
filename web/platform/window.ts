// The application window (the one window "main").
import { listen, WindowEvents, type UnlistenFn } from "./event";
import { callService } from "./service";

const SERVICE = "window";

/** Shows the window; it is created hidden. */
export function show(): Promise<void> {
  return callService<void>(SERVICE, "show");
}

export function minimize(): Promise<void> {
  return callService<void>(SERVICE, "minimize");
}

/** Maximizes the window, or restores it when it is maximized. */
export function toggleMaximize(): Promise<void> {
  return callService<void>(SERVICE, "toggle_maximize");
}

/** Closes the window, which ends the application. */
export function close(): Promise<void> {
  return callService<void>(SERVICE, "close");
}

export function isMaximized(): Promise<boolean> {
  return callService<boolean>(SERVICE, "is_maximized");
}

/** Lets the user move the window with the pointer button that is held down. */
export function startDragging(): Promise<void> {
  return callService<void>(SERVICE, "start_dragging");
}

export interface PhysicalSize {
  width: number;
  height: number;
}

/** Calls `handler` with the new size (physical pixels) after every resize, maximize or restore. */
export function onResized(handler: (size: PhysicalSize) => void): Promise<UnlistenFn> {
  return listen<PhysicalSize>(WindowEvents.resize, (e) => handler(e.payload));
}

/** Calls `handler` with the new position (physical pixels) after every move. */
export function onMoved(handler: (position: { x: number; y: number }) => void): Promise<UnlistenFn> {
  return listen<{ x: number; y: number }>(WindowEvents.move, (e) => handler(e.payload));
}

/** Calls `handler` with true when the window gains the focus and false when it loses it. */
export async function onFocusChanged(handler: (focused: boolean) => void): Promise<UnlistenFn> {
  const off = await listen<null>(WindowEvents.focus, () => handler(true));
  let offBlur: UnlistenFn;
  try {
    offBlur = await listen<null>(WindowEvents.blur, () => handler(false));
  } catch (err) {
    await off();
    throw err;
  }
  return async () => {
    await Promise.all([off(), offBlur()]);
  };
}

/**
 * Elements with this attribute move the window when pressed with the primary
 * button and maximize or restore it on a double click (the host handles both);
 * with the value `DRAG_REGION_MOVE_ONLY` a double click does nothing.
 * Only the element itself counts, not its children: buttons inside a title bar
 * stay buttons.
 */
export const DRAG_REGION_ATTRIBUTE = "data-kelvro-drag-region";
export const DRAG_REGION_MOVE_ONLY = "move";
