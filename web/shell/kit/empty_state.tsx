// The placeholder of a list or page with nothing to show: an icon, a title, an
// optional hint and an optional primary action.
import type { ComponentType, ReactNode } from "react";

export type EmptyStateSize = "full" | "inline";

export interface EmptyStateProps {
  icon: ComponentType<{ className?: string }>;
  title: ReactNode;
  hint?: ReactNode;
  action?: { label: string; onClick: () => void };
  /** "full": a page's placeholder (56 px icon); "inline": inside a list or card (32 px icon). */
  size?: EmptyStateSize;
}

const LAYOUT: Record<EmptyStateSize, { box: string; iconGap: string; icon: string; title: string; hint: string; action: string }> = {
  full: {
    box: "gap-3 px-6 py-12",
    iconGap: "mb-1",
    icon: "h-14 w-14",
    title: "text-base font-semibold",
    hint: "max-w-sm text-sm",
    action: "mt-2 px-4 py-2 text-sm",
  },
  inline: {
    box: "gap-1.5 px-3 py-6",
    iconGap: "",
    icon: "h-8 w-8",
    title: "text-sm font-medium",
    hint: "max-w-xs text-xs",
    action: "mt-1 px-3 py-1.5 text-xs",
  },
};

export function EmptyState({ icon: Icon, title, hint, action, size = "full" }: EmptyStateProps) {
  const layout = LAYOUT[size];
  return (
    <div data-testid="empty-state" data-size={size} className={`flex flex-col items-center justify-center text-center ${layout.box}`}>
      <Icon className={`shrink-0 text-muted-foreground/60 ${layout.icon} ${layout.iconGap}`} aria-hidden="true" />
      <div className={`text-foreground ${layout.title}`}>{title}</div>
      {hint !== undefined && hint !== null && hint !== "" && (
        <p className={`leading-relaxed text-muted-foreground ${layout.hint}`}>{hint}</p>
      )}
      {action && (
        <button
          type="button"
          onClick={action.onClick}
          className={`inline-flex items-center justify-center rounded-md bg-primary font-medium text-primary-foreground shadow-sm transition-colors hover:bg-primary/90 ${layout.action}`}
        >
          {action.label}
        </button>
      )}
    </div>
  );
}
