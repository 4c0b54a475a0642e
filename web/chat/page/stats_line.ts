// The header's statistics of the last turn and the context-budget banner text.
import type { TurnStats } from "../../shell/models/stream_state";

const round = (n: number) => String(Math.round(n));

/** "TTFT 320ms · 1800ms · 45 cps · 1200 ↑ / 300 ↓"; each part only when its numbers are known. */
export function statsLine(stats: TurnStats | null | undefined): string {
  if (!stats) return "";
  const parts: string[] = [];
  if (stats.ttftMs !== undefined) parts.push(`TTFT ${round(stats.ttftMs)}ms`);
  if (stats.totalMs !== undefined) parts.push(`${round(stats.totalMs)}ms`);
  if (stats.chars > 0 && stats.totalMs !== undefined && stats.totalMs > 0) {
    parts.push(`${round((stats.chars / stats.totalMs) * 1000)} cps`);
  }
  if (stats.inputTokens !== undefined && stats.outputTokens !== undefined) {
    parts.push(`${round(stats.inputTokens)} ↑ / ${round(stats.outputTokens)} ↓`);
  }
  return parts.join(" · ");
}

export function budgetBannerText(warning: { currentInputTokens: number; softLimitTokens: number }): string {
  const fmt = (n: number) => n.toLocaleString();
  return `上下文用量 ${fmt(warning.currentInputTokens)} / ${fmt(warning.softLimitTokens)} tokens — 建议新建对话避免被截断`;
}
