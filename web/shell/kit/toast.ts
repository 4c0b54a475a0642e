// In-memory toast list shared by the whole page.

export type ToastLevel = "info" | "success" | "warning" | "error";

export interface Toast {
  id: number;
  level: ToastLevel;
  message: string;
  durationMs: number;
}

export interface ToastOptions {
  /** Milliseconds; 0 or less keeps the toast until it is closed. */
  duration?: number;
}

export const DEFAULT_TOAST_DURATION_MS: Record<ToastLevel, number> = {
  info: 4000,
  success: 3000,
  warning: 6000,
  error: 10000,
};

type Listener = (toasts: readonly Toast[]) => void;

let nextId = 1;
let toasts: readonly Toast[] = [];
const listeners = new Set<Listener>();

function notify(): void {
  for (const listener of [...listeners]) listener(toasts);
}

function show(level: ToastLevel, message: string, options?: ToastOptions): number {
  const id = nextId++;
  const durationMs = options?.duration ?? DEFAULT_TOAST_DURATION_MS[level];
  toasts = [...toasts, { id, level, message, durationMs }];
  notify();
  if (durationMs > 0) setTimeout(() => dismissToast(id), durationMs);
  return id;
}

export const toast = {
  info: (message: string, options?: ToastOptions) => show("info", message, options),
  success: (message: string, options?: ToastOptions) => show("success", message, options),
  warning: (message: string, options?: ToastOptions) => show("warning", message, options),
  error: (message: string, options?: ToastOptions) => show("error", message, options),
};

export function dismissToast(id: number): void {
  const next = toasts.filter((t) => t.id !== id);
  if (next.length === toasts.length) return;
  toasts = next;
  notify();
}

export function subscribeToasts(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function getToasts(): readonly Toast[] {
  return toasts;
}
