// How full the selected model's context window is: a ring filled by the input
// tokens of the last call (or the budget warning's count) over the window.
import { useMemo } from "react";
import type { ModelInfo } from "../../shell/models/catalog";
import type { TurnStats } from "../../shell/models/stream_state";
import { selectedModel } from "./model_pickers";

export const DEFAULT_CONTEXT_WINDOW = 200_000;
export const TEXT_NO_USAGE = "上下文用量:暂无";

export type GaugeLevel = "muted" | "primary" | "warning" | "destructive";

export function gaugeLevel(fraction: number): GaugeLevel {
  if (fraction < 0.5) return "muted";
  if (fraction < 0.8) return "primary";
  if (fraction < 0.92) return "warning";
  return "destructive";
}

const LEVEL_CLASS: Record<GaugeLevel, string> = {
  muted: "text-muted-foreground",
  primary: "text-primary",
  warning: "text-warning",
  destructive: "text-destructive",
};

export interface GaugeReading {
  used: number | undefined;
  window: number;
  fraction: number;
  level: GaugeLevel;
  tooltip: string;
}

// One formatter for every reading: `toLocaleString` builds one for each number it writes.
const COUNT = new Intl.NumberFormat();

export function readGauge(models: readonly ModelInfo[], modelId: string, stats: TurnStats | null | undefined): GaugeReading {
  const window = selectedModel(models, modelId)?.contextWindow ?? DEFAULT_CONTEXT_WINDOW;
  const used = stats?.budgetWarning?.currentInputTokens ?? stats?.inputTokens;
  const fraction = used === undefined ? 0 : used / window;
  let tooltip = TEXT_NO_USAGE;
  if (used !== undefined) {
    tooltip = `已用 ${COUNT.format(used)} / 模型上限 ${COUNT.format(window)} tokens (${Math.round(fraction * 100)}%)`;
    const soft = stats?.budgetWarning?.softLimitTokens;
    if (soft !== undefined && soft > 0) tooltip += `\n软上限 ${COUNT.format(soft)} tokens (触发自动压缩)`;
  }
  return { used, window, fraction, level: gaugeLevel(fraction), tooltip };
}

const RADIUS = 8;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

export interface ContextGaugeProps {
  models: readonly ModelInfo[];
  modelId: string;
  stats: TurnStats | null | undefined;
}

export function ContextGauge({ models, modelId, stats }: ContextGaugeProps) {
  const reading = useMemo(() => readGauge(models, modelId, stats), [models, modelId, stats]);
  const drawn = Math.min(1, Math.max(0, reading.fraction));
  return (
    <span
      data-testid="context-gauge"
      data-level={reading.level}
      title={reading.tooltip}
      className={`inline-flex h-[22px] w-[22px] shrink-0 items-center justify-center ${LEVEL_CLASS[reading.level]}`}
    >
      <svg width={22} height={22} viewBox="0 0 22 22" aria-hidden="true">
        <circle cx={11} cy={11} r={RADIUS} fill="none" stroke="currentColor" strokeOpacity={0.2} strokeWidth={2.5} />
        <circle
          data-testid="context-gauge-arc"
          cx={11}
          cy={11}
          r={RADIUS}
          fill="none"
          stroke="currentColor"
          strokeWidth={2.5}
          strokeLinecap={drawn > 0 ? "round" : "butt"}
          strokeDasharray={CIRCUMFERENCE}
          strokeDashoffset={CIRCUMFERENCE * (1 - drawn)}
          transform="rotate(-90 11 11)"
        />
      </svg>
    </span>
  );
}
