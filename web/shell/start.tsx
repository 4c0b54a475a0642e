import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { appWindow } from "../platform";
import { AppShell } from "./app_shell";
import { AppErrorBoundary } from "./error_boundary";
import { isEditableTarget } from "./shortcuts";
import { runStartupChain } from "./startup_chain";
import { initTheme } from "./theme_store";

export interface StartOptions {
  /** Shows the hidden window; the window service by default. */
  showWindow?: () => Promise<void>;
  /** Schedules work for the next animation frame. */
  nextFrame?: (callback: () => void) => void;
}

/**
 * The browser's own context menu only where it helps (copy, paste, spelling in
 * text fields); everywhere else the interface is an application, not a page.
 */
function suppressContextMenu(event: MouseEvent): void {
  if (!isEditableTarget(event.target)) event.preventDefault();
}

let contextMenuRuleInstalled = false;
let startupChainStarted = false;

/**
 * Starts the front end: the theme, the background jobs, the context-menu rule, then the root view
 * mounted into `container`; the window, which the host created hidden, is shown
 * on the next animation frame after the view is mounted.
 */
export function startFrontEnd(container: HTMLElement, options: StartOptions = {}): Root {
  const showWindow = options.showWindow ?? appWindow.show;
  const nextFrame = options.nextFrame ?? ((callback) => void requestAnimationFrame(callback));

  try {
    initTheme();
  } catch (err) {
    // Without local storage the page keeps the light theme; it still starts.
    console.error("[shell] 主题初始化失败:", err);
  }

  // The background jobs (plugins, their skills, the blocklist) start without being awaited.
  if (!startupChainStarted) {
    startupChainStarted = true;
    runStartupChain().catch(() => undefined);
  }

  if (!contextMenuRuleInstalled) {
    contextMenuRuleInstalled = true;
    window.addEventListener("contextmenu", suppressContextMenu, { capture: true });
  }

  const root = createRoot(container);
  // Render synchronously so that the frame scheduled below follows the mount.
  flushSync(() => {
    root.render(
      <StrictMode>
        <AppErrorBoundary>
          <AppShell />
        </AppErrorBoundary>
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
