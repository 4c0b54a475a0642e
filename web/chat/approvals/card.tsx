// The look shared by the inline cards above the composer: a rounded, bordered card with
// a header row, a rule, and a body row.
import { X } from "lucide-react";
import type { ReactNode } from "react";

export interface InteractionCardProps {
  /** Names the card for assistive technology and tests. */
  label: string;
  icon: ReactNode;
  header: ReactNode;
  /** When given, the header ends with a "跳过" button that calls it. */
  onSkip?: () => void;
  children?: ReactNode;
}

export function InteractionCard({ label, icon, header, onSkip, children }: InteractionCardProps) {
  return (
    <section
      aria-label={label}
      data-testid="interaction-card"
      className="overflow-hidden rounded-lg border border-border bg-card text-card-foreground shadow-edge"
    >
      <div className="flex items-start gap-2 border-b border-border px-3 py-2 text-sm">
        <span className="mt-0.5 shrink-0 text-primary">{icon}</span>
        <div className="min-w-0 flex-1 break-words">{header}</div>
        {onSkip && <SkipButton onClick={onSkip} />}
      </div>
      <div className="px-3 py-2.5 text-sm">{children}</div>
    </section>
  );
}

export function SkipButton({ onClick, label = "跳过" }: { onClick: () => void; label?: string }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      onClick={onClick}
      className="inline-flex shrink-0 items-center gap-1 rounded px-1.5 py-0.5 text-xs text-muted-foreground hover:bg-accent hover:text-accent-foreground"
    >
      <X className="h-3.5 w-3.5" aria-hidden="true" />
      {label}
    </button>
  );
}

/** A single-line field's look inside a card. */
export const FIELD_CLASS =
  "min-w-0 flex-1 rounded-md border border-input bg-background px-2.5 py-1.5 text-sm text-foreground outline-none placeholder:text-muted-foreground focus:border-ring focus:ring-1 focus:ring-ring";
