// Keyboard focus of modal layers (dialogs, the command palette): while a layer is open
// Tab and Shift+Tab cycle through its controls only, the page behind it is inert, and on
// close the focus goes back to where it was before. Layers stack: only the topmost one handles keys, so a
// dialog opened from a dialog owns Tab and Escape until it closes.
import { useEffect, useRef, type RefObject } from "react";

const FOCUSABLE =
  'a[href], button, input, select, textarea, [contenteditable="true"], [tabindex]:not([tabindex="-1"])';

const layers: object[] = [];

// The last control that had the focus: a dialog opened from an entry of a menu that has
// just closed finds the focus on nothing, and gives it back to what had it last.
let lastFocused: HTMLElement | null = null;
if (typeof document !== "undefined") {
  document.addEventListener(
    "focusin",
    (event) => {
      if (event.target instanceof HTMLElement && event.target !== document.body) lastFocused = event.target;
    },
    true,
  );
}

/** Elements kept out of reach by an open modal layer, with how many layers keep each. */
const inertBy = new Map<Element, number>();

/** Elements with this attribute stay usable while a modal layer is open (the toasts). */
export const MODAL_EXEMPT_ATTRIBUTE = "data-modal-exempt";

/**
 * Makes everything beside the path from `panel` up to the page's body inert: out of
 * reach of the pointer, the keyboard and assistive technology. Answers the undoing.
 */
function makeBackgroundInert(panel: HTMLElement): () => void {
  const changed: Element[] = [];
  let node: Element = panel;
  while (node.parentElement && node !== document.body) {
    const parent: Element = node.parentElement;
    for (const sibling of parent.children) {
      if (sibling === node || sibling.hasAttribute(MODAL_EXEMPT_ATTRIBUTE)) continue;
      if (sibling.localName === "script" || sibling.localName === "style") continue;
      const count = inertBy.get(sibling) ?? 0;
      // Inert for a reason of its own: left as it is.
      if (count === 0 && sibling.hasAttribute("inert")) continue;
      inertBy.set(sibling, count + 1);
      sibling.setAttribute("inert", "");
      changed.push(sibling);
    }
    node = parent;
  }
  return () => {
    for (const el of changed) {
      const count = (inertBy.get(el) ?? 1) - 1;
      if (count > 0) {
        inertBy.set(el, count);
        continue;
      }
      inertBy.delete(el);
      el.removeAttribute("inert");
    }
  };
}

function focusBefore(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) return active;
  return lastFocused?.isConnected ? lastFocused : null;
}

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
 * Escape (when given) goes to `onEscape`, everything else on the page is inert, and the
 * element that had the focus before gets it back when the layer closes. Call it before the effect that moves the
 * focus into the layer, so that the earlier focus is the one remembered.
 */
export function useModalFocus(panelRef: RefObject<HTMLElement | null>, open: boolean, options: ModalFocusOptions = {}): void {
  const onEscapeRef = useRef(options.onEscape);
  onEscapeRef.current = options.onEscape;

  useEffect(() => {
    if (!open) return;
    const layer = {};
    layers.push(layer);
    const before = focusBefore();
    const panel = panelRef.current;
    const restoreBackground = panel ? makeBackgroundInert(panel) : () => undefined;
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
      restoreBackground();
      if (before?.isConnected) before.focus({ preventScroll: true });
    };
  }, [open, panelRef]);
}
