import { AlertTriangle, CheckCircle2, Info, X, XCircle } from "lucide-react";
import { useEffect, useState, useSyncExternalStore } from "react";
import { createPortal } from "react-dom";
import { MODAL_EXEMPT_ATTRIBUTE } from "./modal_focus";
import { dismissToast, getToasts, subscribeToasts, type Toast, type ToastLevel } from "./toast";

const LEVEL_STYLE: Record<ToastLevel, { icon: typeof Info; iconClass: string; borderClass: string }> = {
  info: { icon: Info, iconClass: "text-primary", borderClass: "border-border" },
  success: { icon: CheckCircle2, iconClass: "text-success", borderClass: "border-success/40" },
  warning: { icon: AlertTriangle, iconClass: "text-warning", borderClass: "border-warning/40" },
  error: { icon: XCircle, iconClass: "text-destructive", borderClass: "border-destructive/40" },
};

function ToastItem({ item }: { item: Toast }) {
  const style = LEVEL_STYLE[item.level];
  const Icon = style.icon;
  return (
    <div
      role={item.level === "error" ? "alert" : "status"}
      data-toast-id={item.id}
      className={`pointer-events-auto flex min-w-[260px] max-w-[420px] items-start gap-2 rounded-lg border bg-popover px-3 py-2 text-sm text-popover-foreground shadow-lg ${style.borderClass}`}
    >
      <Icon className={`mt-0.5 h-4 w-4 shrink-0 ${style.iconClass}`} aria-hidden="true" />
      <div className="min-w-0 flex-1 break-words whitespace-pre-wrap">{item.message}</div>
      <button
        type="button"
        title="关闭"
        aria-label="关闭"
        onClick={() => dismissToast(item.id)}
        className="shrink-0 rounded p-0.5 text-muted-foreground hover:bg-accent hover:text-accent-foreground"
      >
        <X className="h-3.5 w-3.5" aria-hidden="true" />
      </button>
    </div>
  );
}

/**
 * Controls the toasts must leave free: the stack stands above every element marked
 * `data-toast-avoid="below"` (the composer with its send and mode buttons) and left of
 * every one marked `data-toast-avoid="right"` (the jump strip at the panel's edge).
 */
export const TOAST_AVOID_ATTRIBUTE = "data-toast-avoid";

/** The least distance of the stack from the window's edges, and from what it avoids. */
const EDGE_PX = 16;
const GAP_PX = 8;

export interface ToastOffsets {
  right: number;
  bottom: number;
}

/** Where the stack stands, from the rectangles of what it avoids and the window's size. */
export function toastOffsets(
  below: readonly DOMRect[],
  right: readonly DOMRect[],
  viewport: { width: number; height: number },
): ToastOffsets {
  const shown = (r: DOMRect) => r.width > 0 && r.height > 0;
  let bottom = EDGE_PX;
  for (const r of below.filter(shown)) bottom = Math.max(bottom, viewport.height - r.top + GAP_PX);
  let rightOffset = EDGE_PX;
  for (const r of right.filter(shown)) rightOffset = Math.max(rightOffset, viewport.width - r.left + GAP_PX);
  // Never pushed off the window: at worst the stack keeps its corner.
  if (bottom > viewport.height / 2) bottom = EDGE_PX;
  return { right: rightOffset, bottom };
}

function measure(): ToastOffsets {
  const rects = (kind: string) =>
    [...document.querySelectorAll(`[${TOAST_AVOID_ATTRIBUTE}="${kind}"]`)].map((el) => el.getBoundingClientRect());
  return toastOffsets(rects("below"), rects("right"), { width: window.innerWidth, height: window.innerHeight });
}

/** The offsets while toasts show, followed frame by frame (the composer grows, views change). */
function useToastOffsets(active: boolean): ToastOffsets {
  const [offsets, setOffsets] = useState<ToastOffsets>({ right: EDGE_PX, bottom: EDGE_PX });
  useEffect(() => {
    if (!active) return;
    let frame = 0;
    const update = () => {
      const next = measure();
      setOffsets((current) => (current.right === next.right && current.bottom === next.bottom ? current : next));
      frame = requestAnimationFrame(update);
    };
    update();
    return () => cancelAnimationFrame(frame);
  }, [active]);
  return offsets;
}

/**
 * The stack of toasts at the bottom-right, clear of the controls it must not cover; mounted
 * once by the frame. It stays usable while a modal dialog is open.
 */
export function ToastViewport() {
  const list = useSyncExternalStore(subscribeToasts, getToasts, getToasts);
  const offsets = useToastOffsets(list.length > 0);
  if (list.length === 0) return null;
  return createPortal(
    <div
      data-testid="toast-viewport"
      {...{ [MODAL_EXEMPT_ATTRIBUTE]: "" }}
      style={{ right: offsets.right, bottom: offsets.bottom }}
      className="pointer-events-none fixed z-[9999] flex flex-col-reverse items-end gap-2"
    >
      {list.map((item) => (
        <ToastItem key={item.id} item={item} />
      ))}
    </div>,
    document.body,
  );
}
