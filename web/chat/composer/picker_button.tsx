// The small button of the model and reasoning pickers: icon, label (cut at
// 128 px) and chevron; its menu opens above it, aligned to its right edge, and
// closes on a press outside the picker, on Escape and when an entry is chosen.
import { Check, ChevronDown } from "lucide-react";
import { useEffect, useRef, useState, type ComponentType, type ReactNode } from "react";
import { useMenuFocus } from "../../shell/kit";

export interface PickerButtonProps {
  icon: ComponentType<{ className?: string }>;
  label: string;
  disabled?: boolean;
  title?: string;
  /** Least width of the menu in pixels. */
  menuMinWidth: number;
  /** The menu's entries; `close` closes the menu. */
  children: (close: () => void) => ReactNode;
  testId?: string;
}

export function PickerButton({ icon: Icon, label, disabled, title, menuMinWidth, children, testId }: PickerButtonProps) {
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    const onMouseDown = (event: MouseEvent) => {
      if (event.target instanceof Node && rootRef.current?.contains(event.target)) return;
      setOpen(false);
    };
    document.addEventListener("mousedown", onMouseDown, true);
    return () => document.removeEventListener("mousedown", onMouseDown, true);
  }, [open]);
  useMenuFocus(menuRef, open, { onClose: () => setOpen(false), opener: buttonRef });

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  return (
    <div ref={rootRef} className="relative" data-testid={testId}>
      <button
        ref={buttonRef}
        type="button"
        title={title}
        disabled={disabled}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => {
          if (!disabled) setOpen((o) => !o);
        }}
        className="inline-flex h-7 items-center gap-1 rounded-md px-2 text-xs text-muted-foreground transition-colors hover:bg-accent hover:text-accent-foreground disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:bg-transparent"
      >
        <Icon className="h-3.5 w-3.5 shrink-0" />
        <span className="max-w-[128px] truncate">{label}</span>
        <ChevronDown className="h-3 w-3 shrink-0" />
      </button>
      {open && (
        <div
          ref={menuRef}
          role="menu"
          style={{ minWidth: menuMinWidth }}
          className="absolute right-0 bottom-full z-50 mb-1 rounded-md border border-border bg-popover p-1 text-sm text-popover-foreground shadow-lg"
        >
          {children(() => setOpen(false))}
        </div>
      )}
    </div>
  );
}

export interface PickerEntryProps {
  checked: boolean;
  title?: string;
  onChoose: () => void;
  children: ReactNode;
}

/** One entry of a picker menu, with a check mark on the current one. */
export function PickerEntry({ checked, title, onChoose, children }: PickerEntryProps) {
  return (
    <button
      type="button"
      role="menuitemradio"
      tabIndex={-1}
      aria-checked={checked}
      title={title}
      onClick={onChoose}
      className="flex w-full items-center gap-2 rounded-sm px-2 py-1.5 text-left hover:bg-accent hover:text-accent-foreground"
    >
      <Check className={`h-3.5 w-3.5 shrink-0 ${checked ? "text-primary" : "invisible"}`} aria-hidden="true" />
      {children}
    </button>
  );
}
