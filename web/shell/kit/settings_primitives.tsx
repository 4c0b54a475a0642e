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
    <section className="rounded-xl border border-stone-200 bg-white dark:border-stone-700 dark:bg-stone-900">
      <header className="flex items-center gap-3 px-4 py-3">
        {icon && <div className="shrink-0 text-stone-500 dark:text-stone-400">{icon}</div>}
        <div className="min-w-0 flex-1">
          <h2 className="truncate text-sm font-semibold text-stone-800 dark:text-stone-100">{title}</h2>
          {subtitle && <p className="truncate text-xs text-stone-500 dark:text-stone-400">{subtitle}</p>}
        </div>
        {trailing && <div className="flex shrink-0 items-center gap-2">{trailing}</div>}
      </header>
      {children !== undefined && children !== null && children !== false && (
        <div className="border-t border-stone-200 px-4 dark:border-stone-700">{children}</div>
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
    <div className="flex items-center gap-4 border-b border-stone-200 py-3 last:border-b-0 dark:border-stone-700">
      <div className="min-w-0 flex-1">
        <div className="text-sm text-stone-800 dark:text-stone-100">{label}</div>
        {hint && <div className="mt-0.5 text-xs text-stone-500 dark:text-stone-400">{hint}</div>}
      </div>
      {children !== undefined && <div className="shrink-0">{children}</div>}
    </div>
  );
}

export type BadgeVariant = "neutral" | "success" | "warning" | "error" | "info";

const BADGE_VARIANT: Record<BadgeVariant, string> = {
  neutral: "bg-stone-100 text-stone-600 dark:bg-stone-800 dark:text-stone-300",
  success: "bg-emerald-50 text-emerald-700 dark:bg-emerald-950 dark:text-emerald-300",
  warning: "bg-amber-50 text-amber-700 dark:bg-amber-950 dark:text-amber-300",
  error: "bg-red-50 text-red-700 dark:bg-red-950 dark:text-red-300",
  info: "bg-sky-50 text-sky-700 dark:bg-sky-950 dark:text-sky-300",
};

export function Badge({ label, variant = "neutral" }: { label: ReactNode; variant?: BadgeVariant }) {
  return (
    <span className={`inline-flex items-center rounded px-1.5 py-0.5 text-[11px] font-medium ${BADGE_VARIANT[variant]}`}>
      {label}
    </span>
  );
}
