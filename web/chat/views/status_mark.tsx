// The small marks in front of a tool call or a group: done, failed, running, waiting.
import { Loader2 } from "lucide-react";

export type MarkState = "ok" | "error" | "warning" | "running" | "waiting";

const MARKS: Record<Exclude<MarkState, "running">, { glyph: string; className: string; label: string }> = {
  ok: { glyph: "✓", className: "text-success", label: "完成" },
  warning: { glyph: "✓", className: "text-warning", label: "部分失败" },
  error: { glyph: "✗", className: "text-destructive", label: "失败" },
  waiting: { glyph: "○", className: "text-muted-foreground", label: "等待中" },
};

export function StatusMark({ state }: { state: MarkState }) {
  if (state === "running") {
    return (
      <Loader2
        data-mark="running"
        role="img"
        aria-label="执行中"
        className="h-3.5 w-3.5 shrink-0 animate-spin text-muted-foreground"
      />
    );
  }
  const mark = MARKS[state];
  return (
    <span data-mark={state} role="img" aria-label={mark.label} className={`w-3.5 shrink-0 text-center text-xs font-bold ${mark.className}`}>
      {mark.glyph}
    </span>
  );
}
