import { AlertTriangle, CheckCircle2, Info, X, XCircle } from "lucide-react";
import { useSyncExternalStore } from "react";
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

/** The stack of toasts in the bottom-right corner; mounted once by the frame. */
export function ToastViewport() {
  const list = useSyncExternalStore(subscribeToasts, getToasts, getToasts);
  if (list.length === 0) return null;
  return (
    <div
      data-testid="toast-viewport"
      className="pointer-events-none fixed right-4 bottom-4 z-[9999] flex flex-col-reverse items-end gap-2"
    >
      {list.map((item) => (
        <ToastItem key={item.id} item={item} />
      ))}
    </div>
  );
}
