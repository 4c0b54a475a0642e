// The application window (the one window "main").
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
