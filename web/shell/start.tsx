import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { appWindow } from "../platform";
import { AppShell } from "./app_shell";

export interface StartOptions {
  /** Shows the hidden window; the window service by default. */
  showWindow?: () => Promise<void>;
  /** Schedules work for the next animation frame. */
  nextFrame?: (callback: () => void) => void;
}

/**
 * Mounts the root view into `container` and shows the window, which the host
 * created hidden, on the next animation frame after the view is mounted.
 */
export function startFrontEnd(container: HTMLElement, options: StartOptions = {}): Root {
  const showWindow = options.showWindow ?? appWindow.show;
  const nextFrame = options.nextFrame ?? ((callback) => void requestAnimationFrame(callback));

  const root = createRoot(container);
  // Render synchronously so that the frame scheduled below follows the mount.
  flushSync(() => {
    root.render(
      <StrictMode>
        <AppShell />
      </StrictMode>,
    );
  });
  nextFrame(() => {
    showWindow().catch((err: unknown) => {
      console.error("[shell] 显示窗口失败:", err);
    });
  });
  return root;
}
