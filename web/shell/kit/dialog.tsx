import { X } from "lucide-react";
import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useModalFocus } from "./modal_focus";

export type DialogWidth = "sm" | "md" | "lg" | "xl" | "full";

const PANEL_SIZE: Record<DialogWidth, string> = {
  sm: "w-[28rem] max-w-[calc(100vw-2rem)] max-h-[80vh]",
  md: "w-[36rem] max-w-[calc(100vw-2rem)] max-h-[80vh]",
  lg: "w-[48rem] max-w-[calc(100vw-2rem)] max-h-[80vh]",
  xl: "w-[72rem] max-w-[calc(100vw-2rem)] h-[80vh] max-h-[88vh]",
  full: "w-[calc(100vw-2rem)] h-[calc(100vh-2rem)]",
};

export interface DialogProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  description?: string;
  children?: ReactNode;
  width?: DialogWidth;
  showCloseButton?: boolean;
  noPadding?: boolean;
}

/**
 * A modal dialog. It never closes itself: Escape, a click on the dimmed area and
 * the close button call `onClose`, and the parent decides.
 */
export function Dialog({
  open,
  onClose,
  title,
  description,
  children,
  width = "md",
  showCloseButton = true,
  noPadding = false,
}: DialogProps) {
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const panelRef = useRef<HTMLDivElement>(null);
  // The title names the dialog and the description describes it, for assistive technology.
  const titleId = useId();
  const descriptionId = useId();

  // Tab stays inside the panel, Escape closes: the page behind is out of reach while open.
  useModalFocus(panelRef, open, { onEscape: () => onCloseRef.current() });
  useEffect(() => {
    if (open) panelRef.current?.focus();
  }, [open]);

  if (!open) return null;
  const hasHeader = title !== undefined || showCloseButton;
  return createPortal(
    <div
      data-testid="dialog-overlay"
      className="fixed inset-0 z-[1000] flex items-center justify-center bg-black/40 backdrop-blur-sm"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onCloseRef.current();
      }}
    >
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={title !== undefined ? titleId : undefined}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
        data-width={width}
        className={`flex flex-col overflow-hidden rounded-lg border border-border bg-popover text-popover-foreground shadow-2xl outline-none ${PANEL_SIZE[width]}`}
      >
        {hasHeader && (
          <div className="flex shrink-0 items-start gap-3 px-5 pt-4 pb-2">
            <div className="min-w-0 flex-1">
              {title !== undefined && (
                <h2 id={titleId} className="text-base font-semibold">
                  {title}
                </h2>
              )}
              {description && <p id={descriptionId} className="mt-1 whitespace-pre-line text-xs text-muted-foreground">{description}</p>}
            </div>
            {showCloseButton && (
              <button
                type="button"
                title="关闭"
                aria-label="关闭"
                onClick={() => onCloseRef.current()}
                className="rounded p-1 text-muted-foreground hover:bg-accent hover:text-accent-foreground"
              >
                <X className="h-4 w-4" aria-hidden="true" />
              </button>
            )}
          </div>
        )}
        <div className={`min-h-0 flex-1 overflow-y-auto ${noPadding ? "" : "px-5 pb-5 pt-2"}`}>{children}</div>
      </div>
    </div>,
    document.body,
  );
}

/**
 * The row of buttons at the end of a dialog's body. It stays at the panel's lower
 * edge while a long body scrolls, so the buttons are always within reach.
 */
export function DialogFooter({ children }: { children?: ReactNode }) {
  return (
    <div className="sticky -bottom-5 z-10 -mx-5 -mb-5 mt-4 flex items-center justify-end gap-2 border-t border-border bg-card px-5 py-3">
      {children}
    </div>
  );
}

export type ButtonVariant = "primary" | "secondary" | "destructive";

const BUTTON_VARIANT: Record<ButtonVariant, string> = {
  primary: "border border-primary bg-primary text-primary-foreground hover:bg-primary/90",
  secondary: "border border-border bg-transparent text-foreground hover:bg-accent hover:text-accent-foreground",
  destructive: "border border-destructive bg-transparent text-destructive hover:bg-destructive/10",
};

export interface ButtonProps {
  variant?: ButtonVariant;
  onClick?: () => void;
  disabled?: boolean;
  className?: string;
  title?: string;
  children?: ReactNode;
}

export function Button({ variant = "secondary", onClick, disabled, className = "", title, children }: ButtonProps) {
  return (
    <button
      type="button"
      title={title}
      disabled={disabled}
      onClick={disabled ? undefined : onClick}
      className={`inline-flex items-center justify-center gap-1.5 rounded-md px-3 py-1.5 text-sm font-medium transition-colors disabled:pointer-events-none disabled:opacity-50 ${BUTTON_VARIANT[variant]} ${className}`}
    >
      {children}
    </button>
  );
}
