// A small pop-up menu: opened at the pointer (right-click) or anchored below or
// above a button, kept inside the window, closed by a press outside it or Escape,
// and used from the keyboard with the arrow keys.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ComponentType } from "react";
import { createPortal } from "react-dom";
import { useMenuFocus } from "../shell/kit";

export type ContextMenuPlacement = "down" | "up";

export interface MenuPoint {
  x: number;
  y: number;
}

export interface ContextMenuState {
  open: boolean;
  position: MenuPoint;
  placement: ContextMenuPlacement;
}

export interface ContextMenuController {
  state: ContextMenuState;
  /** Opens at the pointer of a mouse event; the event's default action and propagation are stopped. */
  openAtPointer: (event: Pick<MouseEvent, "clientX" | "clientY" | "preventDefault" | "stopPropagation">) => void;
  /** Opens at the element's left edge, 4 px below it ("down") or above it ("up"). */
  openAnchored: (element: Element, placement?: ContextMenuPlacement) => void;
  close: () => void;
}

/** Distance between an anchor element and its menu. */
export const ANCHOR_GAP_PX = 4;
/** The least distance of a menu from the window's edges. */
export const MENU_MARGIN_PX = 8;
/** Above everything else, dialogs included. */
export const CONTEXT_MENU_Z_INDEX = 9000;

const CLOSED: ContextMenuState = { open: false, position: { x: 0, y: 0 }, placement: "down" };

export function useContextMenu(): ContextMenuController {
  const [state, setState] = useState<ContextMenuState>(CLOSED);
  const openAtPointer = useCallback<ContextMenuController["openAtPointer"]>((event) => {
    event.preventDefault();
    event.stopPropagation();
    setState({ open: true, position: { x: event.clientX, y: event.clientY }, placement: "down" });
  }, []);
  const openAnchored = useCallback<ContextMenuController["openAnchored"]>((element, placement = "down") => {
    const rect = element.getBoundingClientRect();
    const y = placement === "up" ? rect.top - ANCHOR_GAP_PX : rect.bottom + ANCHOR_GAP_PX;
    setState({ open: true, position: { x: rect.left, y }, placement });
  }, []);
  const close = useCallback(() => setState((s) => (s.open ? { ...s, open: false } : s)), []);
  return { state, openAtPointer, openAnchored, close };
}

/**
 * Where a measured menu goes. "up" puts its bottom at the requested point, or
 * below the point when that leaves the window's top margin; otherwise a menu
 * that would cross the bottom margin is drawn above the point. A menu crossing
 * the right margin is moved left; both coordinates stay at least at the margin.
 */
export function placeContextMenu(
  requested: MenuPoint,
  placement: ContextMenuPlacement,
  menu: { width: number; height: number },
  viewport: { width: number; height: number },
): MenuPoint {
  let { x, y } = requested;
  if (placement === "up") {
    y = requested.y - menu.height;
    if (y < MENU_MARGIN_PX) y = requested.y + MENU_MARGIN_PX;
  } else if (y + menu.height > viewport.height - MENU_MARGIN_PX) {
    y = requested.y - menu.height;
  }
  if (x + menu.width > viewport.width - MENU_MARGIN_PX) x = viewport.width - menu.width - MENU_MARGIN_PX;
  return { x: Math.max(MENU_MARGIN_PX, x), y: Math.max(MENU_MARGIN_PX, y) };
}

export interface ContextMenuAction {
  kind?: "item";
  icon?: ComponentType<{ className?: string }>;
  label: string;
  onClick: () => void;
  /** Drawn in the destructive colour. */
  danger?: boolean;
  disabled?: boolean;
  /** Tooltip (a path cut short in the label, say). */
  title?: string;
}

export interface ContextMenuSeparator {
  kind: "separator";
}

export type ContextMenuItem = ContextMenuAction | ContextMenuSeparator;

export interface ContextMenuProps {
  state: ContextMenuState;
  onClose: () => void;
  items: readonly ContextMenuItem[];
  /** Pixels; 180 unless given. */
  width?: number;
}

export function ContextMenu({ state, onClose, items, width = 180 }: ContextMenuProps) {
  const menuRef = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const [placed, setPlaced] = useState<MenuPoint | null>(null);

  // Measured before the browser paints, so the menu never shows at the wrong place.
  useLayoutEffect(() => {
    const menu = menuRef.current;
    if (!state.open || !menu) {
      setPlaced(null);
      return;
    }
    const rect = menu.getBoundingClientRect();
    setPlaced(
      placeContextMenu(
        state.position,
        state.placement,
        { width: rect.width || width, height: rect.height },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, [state.open, state.position, state.placement, width, items.length]);

  useEffect(() => {
    if (!state.open) return;
    const onMouseDown = (event: MouseEvent) => {
      const menu = menuRef.current;
      if (menu && event.target instanceof Node && menu.contains(event.target)) return;
      onCloseRef.current();
    };
    document.addEventListener("mousedown", onMouseDown, true);
    return () => document.removeEventListener("mousedown", onMouseDown, true);
  }, [state.open]);
  // Arrow keys, Home and End among the entries; Escape and Tab close it, the focus going back.
  useMenuFocus(menuRef, state.open, { onClose: () => onCloseRef.current() });

  if (!state.open) return null;
  const position = placed ?? state.position;
  return createPortal(
    <div
      ref={menuRef}
      role="menu"
      data-testid="context-menu"
      style={{
        position: "fixed",
        left: position.x,
        top: position.y,
        width,
        zIndex: CONTEXT_MENU_Z_INDEX,
        visibility: placed ? "visible" : "hidden",
      }}
      className="rounded-md border border-border bg-popover p-1 text-sm text-popover-foreground shadow-lg"
      onContextMenu={(event) => {
        event.preventDefault();
        event.stopPropagation();
      }}
    >
      {items.map((item, index) => {
        if (item.kind === "separator") {
          return <div key={`sep-${index}`} role="separator" className="my-1 h-px bg-border" />;
        }
        const Icon = item.icon;
        return (
          <button
            key={`${item.label}-${index}`}
            type="button"
            role="menuitem"
            tabIndex={-1}
            title={item.title}
            aria-disabled={item.disabled || undefined}
            onClick={(event) => {
              event.stopPropagation();
              if (item.disabled) return;
              onCloseRef.current();
              item.onClick();
            }}
            className={`flex w-full items-center gap-2 rounded-sm px-2 py-1.5 text-left transition-colors ${
              item.danger ? "text-destructive" : ""
            } ${
              item.disabled
                ? "cursor-not-allowed opacity-50"
                : item.danger
                  ? "hover:bg-destructive/10"
                  : "hover:bg-accent hover:text-accent-foreground"
            }`}
          >
            {Icon && <Icon className="h-4 w-4 shrink-0" aria-hidden="true" />}
            <span className="truncate">{item.label}</span>
          </button>
        );
      })}
    </div>,
    document.body,
  );
}
