// Keyboard focus of modal layers (dialogs, the command palette): while a layer is open
// Tab and Shift+Tab cycle through its controls only, and on close the focus goes back
// to where it was before. Layers stack: only the topmost one handles keys, so a
// dialog opened from a dialog owns Tab and Escape until it closes.
import { useEffect, useRef, type RefObject } from "react";

const FOCUSABLE =
  'a[href], button, input, select, textarea, [contenteditable="true"], [tabindex]:not([tabindex="-1"])';

const layers: object[] = [];

/** The controls of `root` that Tab may reach, in document order. */
export function tabbableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !el.hasAttribute("disabled") && el.tabIndex >= 0 && !el.closest("[hidden], [inert]"),
  );
}

/** Moves the focus for a Tab press so that it stays inside `panel`. */
function keepTabInside(event: KeyboardEvent, panel: HTMLElement): void {
  const items = tabbableIn(panel);
  if (items.length === 0) {
    event.preventDefault();
    panel.focus();
    return;
  }
  const first = items[0]!;
  const last = items[items.length - 1]!;
  const active = document.activeElement;
  const inside = active instanceof Node && panel.contains(active);
  if (event.shiftKey && (active === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

export interface ModalFocusOptions {
  /** Called for Escape while this layer is the topmost one. */
  onEscape?: () => void;
}

/**
 * Makes the element behind `panelRef` a modal layer while `open`: Tab stays inside,
 * Escape (when given) goes to `onEscape`, and the element that had the focus before
 * gets it back when the layer closes. Call it before the effect that moves the
 * focus into the layer, so that the earlier focus is the one remembered.
 */
export function useModalFocus(panelRef: RefObject<HTMLElement | null>, open: boolean, options: ModalFocusOptions = {}): void {
  const onEscapeRef = useRef(options.onEscape);
  onEscapeRef.current = options.onEscape;

  useEffect(() => {
    if (!open) return;
    const layer = {};
    layers.push(layer);
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const onKey = (event: KeyboardEvent) => {
      if (layers[layers.length - 1] !== layer) return;
      if (event.key === "Escape" && onEscapeRef.current) {
        event.preventDefault();
        onEscapeRef.current();
        return;
      }
      const panel = panelRef.current;
      if (event.key === "Tab" && !event.ctrlKey && !event.metaKey && panel) keepTabInside(event, panel);
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      const at = layers.indexOf(layer);
      if (at >= 0) layers.splice(at, 1);
      if (before?.isConnected) before.focus();
    };
  }, [open, panelRef]);
}
