// Keyboard use of pop-up menus and of strips of like items: while a menu is open its
// entries take the arrow keys, Home and End; Escape and Tab close it and give the focus
// back to the control that opened it, so the focus never falls to the page behind.
import { useEffect, useRef, type RefObject } from "react";

export const MENU_ITEM_SELECTOR = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]';

/** The entries of a menu, in document order. */
export function menuItemsIn(menu: HTMLElement): HTMLElement[] {
  return [...menu.querySelectorAll<HTMLElement>(MENU_ITEM_SELECTOR)].filter((el) => !el.hasAttribute("disabled"));
}

/**
 * The index an arrow key, Home or End moves to among `count` items from `current`
 * (-1 for none), wrapping around; null for any other key.
 */
export function nextIndex(key: string, current: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return current < 0 ? 0 : (current + 1) % count;
    case "ArrowUp":
      return current < 0 ? count - 1 : (current - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/** Moves the focus among `items` for an arrow key, Home or End; answers whether it did. */
export function moveFocusAmong(items: readonly HTMLElement[], key: string): boolean {
  const active = document.activeElement;
  const current = items.findIndex((el) => el === active);
  const next = nextIndex(key, current, items.length);
  if (next === null) return false;
  items[next]!.focus();
  return true;
}

export interface MenuFocusOptions {
  /** Closes the menu (Escape, Tab). */
  onClose: () => void;
  /** The control that opened the menu; else whatever had the focus when it opened. */
  opener?: RefObject<HTMLElement | null>;
}

/**
 * Keyboard handling of the menu behind `menuRef` while `open`: the first entry takes the
 * focus, the arrow keys, Home and End move it, Escape and Tab close the menu. When the menu
 * closes and the focus would be left on nothing (the chosen entry is gone), it goes back to
 * the opener. Call it in the component that draws the menu.
 */
export function useMenuFocus(menuRef: RefObject<HTMLElement | null>, open: boolean, options: MenuFocusOptions): void {
  const onCloseRef = useRef(options.onClose);
  onCloseRef.current = options.onClose;
  const openerRef = useRef(options.opener);
  openerRef.current = options.opener;

  useEffect(() => {
    if (!open) return;
    const active = document.activeElement;
    const opener = openerRef.current?.current ?? (active instanceof HTMLElement && active !== document.body ? active : null);
    const menu = menuRef.current;
    // A menu that is measured before it shows cannot take the focus yet: then on the next frame.
    const focusFirst = () => {
      if (menu && !menu.contains(document.activeElement)) menuItemsIn(menu)[0]?.focus({ preventScroll: true });
    };
    focusFirst();
    const frame = menu && !menu.contains(document.activeElement) ? requestAnimationFrame(focusFirst) : null;

    const onKeyDown = (event: KeyboardEvent) => {
      const current = menuRef.current;
      if (!current) return;
      if (event.key === "Escape" || event.key === "Tab") {
        event.preventDefault();
        event.stopPropagation();
        onCloseRef.current();
        return;
      }
      if (event.altKey || event.ctrlKey || event.metaKey) return;
      if (moveFocusAmong(menuItemsIn(current), event.key)) {
        event.preventDefault();
        event.stopPropagation();
      }
    };
    document.addEventListener("keydown", onKeyDown, true);
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      document.removeEventListener("keydown", onKeyDown, true);
      // The focus goes back unless it has moved on to something that still stands (a field
      // the user clicked, a dialog the chosen entry opened).
      const now = document.activeElement;
      const lost = now === null || now === document.body || !now.isConnected || (menu !== null && menu.contains(now));
      if (lost && opener?.isConnected) opener.focus({ preventScroll: true });
    };
  }, [open, menuRef]);
}

/**
 * For a strip of like items that is one Tab stop (the current item has tabIndex 0, the
 * others -1): the index a key moves the focus to among `count` items from `current` (-1
 * for none), the arrow keys of either direction, Home and End, wrapping around; null for
 * any other key.
 */
export function rovingIndex(key: string, current: number, count: number): number | null {
  return nextIndex(key === "ArrowRight" ? "ArrowDown" : key === "ArrowLeft" ? "ArrowUp" : key, current, count);
}
