import type { ReactNode } from "react";

export interface SettingsCardProps {
  icon?: ReactNode;
  title: ReactNode;
  subtitle?: ReactNode;
  trailing?: ReactNode;
  children?: ReactNode;
}

export function SettingsCard({ icon, title, subtitle, trailing, children }: SettingsCardProps) {
  return (
    <section className="rounded-lg border border-border bg-card text-card-foreground">
      <header className="flex items-center gap-3 px-4 py-3">
        {icon && <div className="shrink-0 text-muted-foreground">{icon}</div>}
        <div className="min-w-0 flex-1">
          <h2 className="truncate text-sm font-semibold">{title}</h2>
          {subtitle && <p className="truncate text-xs text-muted-foreground">{subtitle}</p>}
        </div>
        {trailing && <div className="flex shrink-0 items-center gap-2">{trailing}</div>}
      </header>
      {children !== undefined && children !== null && children !== false && (
        <div className="border-t border-border px-4">{children}</div>
      )}
    </section>
  );
}

export interface SettingsRowProps {
  label: ReactNode;
  hint?: ReactNode;
  children?: ReactNode;
}

export function SettingsRow({ label, hint, children }: SettingsRowProps) {
  return (
    <div className="flex items-center gap-4 border-b border-border py-3 last:border-b-0">
      <div className="min-w-0 flex-1">
        <div className="text-sm">{label}</div>
        {hint && <div className="mt-0.5 text-xs text-muted-foreground">{hint}</div>}
      </div>
      {children !== undefined && <div className="shrink-0">{children}</div>}
    </div>
  );
}

export type BadgeVariant = "neutral" | "success" | "warning" | "error" | "info";

const BADGE_VARIANT: Record<BadgeVariant, string> = {
  neutral: "bg-muted text-muted-foreground",
  success: "bg-success/10 text-success",
  warning: "bg-warning/10 text-warning",
  error: "bg-destructive/10 text-destructive",
  info: "bg-info/10 text-info",
};

export function Badge({ label, variant = "neutral" }: { label: ReactNode; variant?: BadgeVariant }) {
  return (
    <span className={`inline-flex items-center rounded px-1.5 py-0.5 text-[11px] font-medium ${BADGE_VARIANT[variant]}`}>
      {label}
    </span>
  );
}
