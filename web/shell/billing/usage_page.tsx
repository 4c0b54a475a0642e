// The "usage" view: the balance, the consumption of the last 7, 15 or 30 days as a
// curve, by model as a table, the daily tokens per language model as stacked bars,
// and the price list. Read-only; nothing is stored.
import { BarChart3, Gauge, Layers, ReceiptText, RefreshCw, Table2, TrendingUp } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorMessage } from "../api/errors";
import { DEFAULT_RMB_TO_TOKEN_RATE } from "../api/quota";
import { barChart } from "./chart_geometry";
import { formatCompact, formatGrouped } from "./numbers";
import { formatDate, formatResetTime } from "./time_texts";
import { BAR_OPACITY, UsageAreaChart, UsageBarChart } from "./usage_charts";
import {
  getUsageClient,
  usedFraction,
  type DailyPoints,
  type LlmByDay,
  type ModelUsageRow,
  type RowsByModel,
  type UsageClient,
  type UsageRates,
  type UsageSnapshot,
  type UsageWindow,
} from "./usage_client";

export const USAGE_RANGES = [7, 15, 30] as const;
export type UsageRange = (typeof USAGE_RANGES)[number];

const TIER_NAMES: Record<string, string> = { free: "免费", basic: "基础", pro: "Pro", team: "团队" };

export function usageTierName(code: string): string {
  return TIER_NAMES[code] ?? code;
}

/** Raw input less the cached tokens, never below 0. */
export function uncachedInput(row: ModelUsageRow): number {
  return Math.max(0, row.rawInputTokens - row.cachedReadTokens - row.cachedWriteTokens);
}

/** The cached tokens, or "—" when there are none. */
export function cachedText(row: ModelUsageRow): string {
  const cached = row.cachedReadTokens + row.cachedWriteTokens;
  return row.cachedReadTokens === 0 && row.cachedWriteTokens === 0 ? "—" : formatCompact(cached);
}

/** Points per yuan: the rates', else the snapshot's, else the default. */
export function pointsPerYuan(rates: UsageRates | null, snapshot: UsageSnapshot | null): number {
  return rates?.rmbToTokenRate ?? snapshot?.rmbToTokenRate ?? DEFAULT_RMB_TO_TOKEN_RATE;
}

/** "¥" + points ÷ rate with two decimals; "—" when the rate is 0 or less. */
export function yuanText(tokenCost: number, rate: number): string {
  return rate > 0 ? `¥${(tokenCost / rate).toFixed(2)}` : "—";
}

const SOURCES: Record<string, { label: string; className: string }> = {
  llm: { label: "LLM", className: "bg-primary/10 text-primary" },
  image: { label: "图像", className: "bg-warning/10 text-warning" },
  websearch: { label: "搜索", className: "bg-success/10 text-success" },
  embedding: { label: "向量", className: "bg-info/10 text-info" },
};

function SourceBadge({ source }: { source: string }) {
  const kind = SOURCES[source] ?? { label: source, className: "bg-muted text-muted-foreground" };
  return <span className={`inline-flex rounded px-1.5 py-0.5 text-[11px] font-medium ${kind.className}`}>{kind.label}</span>;
}

function Section({ icon, title, subtitle, children, testId }: { icon: ReactNode; title: string; subtitle?: string; children: ReactNode; testId: string }) {
  return (
    <section data-testid={testId} className="rounded-lg border border-border bg-card text-card-foreground">
      <header className="flex items-center gap-3 px-4 py-3">
        <div className="shrink-0 text-muted-foreground">{icon}</div>
        <div className="min-w-0 flex-1">
          <h2 className="truncate text-sm font-semibold">{title}</h2>
          {subtitle && <p className="truncate text-xs text-muted-foreground">{subtitle}</p>}
        </div>
      </header>
      <div className="border-t border-border px-4 py-3">{children}</div>
    </section>
  );
}

const icon = (Icon: typeof Gauge) => <Icon className="h-4 w-4" aria-hidden="true" />;

function Muted({ children }: { children: ReactNode }) {
  return <div className="py-4 text-center text-sm text-muted-foreground">{children}</div>;
}

function WindowColumn({ label, window }: { label: string; window: UsageWindow }) {
  const percent = Math.round(usedFraction(window) * 100);
  return (
    <div data-testid={`usage-window-${label}`}>
      <div className="flex items-baseline justify-between gap-2 text-sm">
        <span>{label}</span>
        <span className="font-mono text-xs tabular-nums">
          {formatCompact(window.used)} / {window.quota > 0 ? formatCompact(window.quota) : "—"}
        </span>
      </div>
      <div className="mt-1.5 h-1.5 overflow-hidden rounded-full bg-muted">
        <div role="presentation" data-warning={percent > 80} className={`h-full rounded-full ${percent > 80 ? "bg-warning" : "bg-primary"}`} style={{ width: `${percent}%` }} />
      </div>
      {window.resetsAt && <div className="mt-1 text-xs text-muted-foreground">重置于 {formatResetTime(window.resetsAt)}</div>}
    </div>
  );
}

function Figure({ label, value, hint }: { label: string; value: string; hint: string }) {
  return (
    <div>
      <div className="text-xs text-muted-foreground">{label}</div>
      <div className="font-mono text-lg font-semibold tabular-nums">{value}</div>
      <div className="text-xs text-muted-foreground">{hint}</div>
    </div>
  );
}

function StatusSection({ snapshot }: { snapshot: UsageSnapshot | null }) {
  if (!snapshot) {
    return (
      <Section testId="usage-status" icon={icon(Gauge)} title="当前状态" subtitle="加载中…">
        <Muted>…</Muted>
      </Section>
    );
  }
  const subtitle = `套餐:${usageTierName(snapshot.tierCode)}${snapshot.tierExpiresAt ? ` · 至 ${formatDate(snapshot.tierExpiresAt)}` : ""}`;
  return (
    <Section testId="usage-status" icon={icon(Gauge)} title="当前状态" subtitle={subtitle}>
      <div className="grid gap-4 sm:grid-cols-2">
        <WindowColumn label="5 小时窗口" window={snapshot.window5h} />
        <WindowColumn label="7 日窗口" window={snapshot.window7d} />
        <Figure label="算力包余额" value={formatCompact(snapshot.tokenPackBalance)} hint="永久有效" />
        <Figure label="累计消费" value={formatCompact(snapshot.lifetimeConsumed)} hint={`累计充值 ${formatCompact(snapshot.lifetimeRecharged)}`} />
      </div>
    </Section>
  );
}

function TrendSection({ series, loading }: { series: DailyPoints | null; loading: boolean }) {
  const points = series?.points ?? [];
  const sum = points.reduce((a, p) => a + p.tokenCost, 0);
  const subtitle = points.length > 0 ? `近 ${points.length} 天合计 ${formatCompact(sum)} 算力点` : "暂无数据";
  return (
    <Section testId="usage-trend" icon={icon(TrendingUp)} title="消耗趋势" subtitle={subtitle}>
      {points.length > 0 ? <UsageAreaChart points={points} /> : loading ? <Muted>…</Muted> : <Muted>这段时间没有用量记录。</Muted>}
    </Section>
  );
}

const cell = "px-2 py-1.5 text-right font-mono tabular-nums";

function ByModelSection({ table, rate, loading }: { table: RowsByModel | null; rate: number; loading: boolean }) {
  const rows = table?.rows ?? [];
  return (
    <Section testId="usage-by-model" icon={icon(Table2)} title="按模型聚合" subtitle={rows.length > 0 ? `${rows.length} 个模型 / 服务` : "暂无数据"}>
      {rows.length > 0 ? (
        <div className="overflow-x-auto">
          <table className="w-full text-xs">
            <thead className="text-muted-foreground">
              <tr className="border-b border-border">
                <th className="px-2 py-1.5 text-left font-medium">来源</th>
                <th className="px-2 py-1.5 text-left font-medium">模型</th>
                {["调用", "非命中输入", "命中缓存", "输出", "扣算力", "≈¥"].map((h) => (
                  <th key={h} className="px-2 py-1.5 text-right font-medium">
                    {h}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={`${r.source}:${r.model}:${i}`} className="border-b border-border last:border-b-0">
                  <td className="px-2 py-1.5">
                    <SourceBadge source={r.source} />
                  </td>
                  <td className="px-2 py-1.5 font-mono">{r.model}</td>
                  <td className={cell}>{formatGrouped(r.callCount)}</td>
                  <td className={cell}>{formatCompact(uncachedInput(r))}</td>
                  <td className={`${cell} ${cachedText(r) === "—" ? "" : "text-success"}`}>{cachedText(r)}</td>
                  <td className={cell}>{formatCompact(r.rawOutputTokens)}</td>
                  <td className={`${cell} font-semibold`}>{formatCompact(r.tokenCost)}</td>
                  <td className={cell}>{yuanText(r.tokenCost, rate)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : loading ? (
        <Muted>…</Muted>
      ) : (
        <Muted>这段时间没有调用记录。</Muted>
      )}
    </Section>
  );
}

const LEGEND = [
  { label: "输出", opacity: BAR_OPACITY.output },
  { label: "输入(未命中)", opacity: BAR_OPACITY.uncachedInput },
  { label: "输入(命中缓存)", opacity: BAR_OPACITY.cachedInput },
];

function ModelBars({ model, points }: LlmByDay["models"][number]) {
  const { maxTotal, sum } = barChart(points);
  return (
    <div data-testid="llm-model-chart" className="rounded-md border border-border p-2">
      <div className="mb-1 flex items-baseline justify-between gap-2 text-xs">
        <span className="truncate font-mono font-medium">{model}</span>
        <span className="shrink-0 font-mono tabular-nums text-muted-foreground">{formatCompact(sum)} token</span>
      </div>
      {maxTotal > 0 ? <UsageBarChart model={model} points={points} /> : <Muted>这段时间没有调用</Muted>}
    </div>
  );
}

function LlmSection({ series, loading }: { series: LlmByDay | null; loading: boolean }) {
  const models = series?.models ?? [];
  const subtitle = models.length > 0 ? `${models.length} 个 LLM 模型 · 由下到上:输出 / 输入(未命中) / 输入(缓存)` : "暂无数据";
  return (
    <Section testId="usage-llm" icon={icon(Layers)} title="LLM 每日用量(按模型)" subtitle={subtitle}>
      {models.length > 0 ? (
        <>
          <div className="mb-2 flex flex-wrap gap-3 text-xs text-muted-foreground">
            {LEGEND.map((l) => (
              <span key={l.label} className="inline-flex items-center gap-1">
                <span className="inline-block h-2.5 w-2.5 rounded-sm bg-primary" style={{ opacity: l.opacity }} aria-hidden="true" />
                {l.label}
              </span>
            ))}
          </div>
          <div className="grid gap-3 xl:grid-cols-2">
            {models.map((m, i) => (
              <ModelBars key={`${m.model}:${i}`} model={m.model} points={m.points} />
            ))}
          </div>
        </>
      ) : loading ? (
        <Muted>…</Muted>
      ) : (
        <Muted>这段时间没有 LLM 调用。</Muted>
      )}
    </Section>
  );
}

function priceText(n: number | null): string {
  return n === null ? "—" : formatCompact(n);
}

function PriceTable({ title, columns, rows }: { title: string; columns: string[]; rows: (string | number | null)[][] }) {
  if (rows.length === 0) return null;
  return (
    <div className="mb-3">
      <h3 className="mb-1 text-xs font-semibold">{title}</h3>
      <table className="w-full text-xs">
        <thead className="text-muted-foreground">
          <tr className="border-b border-border">
            {columns.map((c, i) => (
              <th key={c} className={`px-2 py-1 font-medium ${i === 0 ? "text-left" : "text-right"}`}>
                {c}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((row, r) => (
            <tr key={r} className="border-b border-border last:border-b-0">
              {row.map((v, i) => (
                <td key={i} className={i === 0 ? "px-2 py-1 font-mono" : "px-2 py-1 text-right font-mono tabular-nums"}>
                  {i === 0 ? v : priceText(v as number | null)}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function RatesSection({ rates, loading }: { rates: UsageRates | null; loading: boolean }) {
  if (!rates) {
    return (
      <Section testId="usage-rates" icon={icon(ReceiptText)} title="计费规则">
        <Muted>{loading ? "…" : "规则加载失败。"}</Muted>
      </Section>
    );
  }
  return (
    <Section testId="usage-rates" icon={icon(ReceiptText)} title="计费规则" subtitle={`基础锚:¥1 = ${formatCompact(rates.rmbToTokenRate)} 算力点`}>
      <PriceTable
        title="大模型"
        columns={["模型", "输入 /1M", "输出 /1M", "缓存命中 /1M", "缓存写入 /1M"]}
        rows={rates.llm.map((r) => [r.model, r.inputPer1MToken, r.outputPer1MToken, r.cacheReadPer1MToken, r.cacheWritePer1MToken])}
      />
      <PriceTable title="图像生成(每张)" columns={["模型", "低", "中", "高"]} rows={rates.image.map((r) => [r.model, r.low, r.medium, r.high])} />
      <PriceTable title="网络搜索(每次)" columns={["服务商", "单价"]} rows={rates.webSearch.map((r) => [r.provider, r.perCall])} />
      <PriceTable title="向量(每 1M token)" columns={["模型", "单价"]} rows={rates.embedding.map((r) => [r.model, r.per1MToken])} />
      <div className="flex flex-col gap-1 text-xs text-muted-foreground">
        <p>
          <strong className="text-foreground">缓存命中</strong>:DeepSeek 等模型对重复 prompt 命中缓存时按更低单价计费(可便宜 50-120 倍)。我们透明传递该折扣。
        </p>
        <p>
          <strong className="text-foreground">聚合策略</strong>:订阅档配额扣完后自动从算力包扣;算力包余额永久有效不重置。
        </p>
      </div>
    </Section>
  );
}

export interface Loaded {
  snapshot: UsageSnapshot | null;
  rates: UsageRates | null;
  timeseries: DailyPoints | null;
  byModel: RowsByModel | null;
  llmByDay: LlmByDay | null;
}

export interface UsagePageProps {
  client?: UsageReader;
}

function settled<T>(result: PromiseSettledResult<T>): T | null {
  if (result.status === "fulfilled") return result.value;
  console.warn("[usage] 读取用量失败:", result.reason);
  return null;
}

export type UsageReader = Pick<UsageClient, "getSnapshot" | "getRates" | "getTimeseries" | "getByModel" | "getLlmByDay">;

/**
 * The page's five reads for a range, sent at once; each fails alone. A failed
 * snapshot or rates read keeps `before`'s, a failed series is empty.
 */
export async function readUsage(usage: UsageReader, range: UsageRange, before: Loaded): Promise<Loaded> {
  const [snapshot, rates, timeseries, byModel, llmByDay] = await Promise.allSettled([
    usage.getSnapshot(),
    usage.getRates(),
    usage.getTimeseries(range),
    usage.getByModel(range),
    usage.getLlmByDay(range),
  ]);
  return {
    snapshot: settled(snapshot) ?? before.snapshot,
    rates: settled(rates) ?? before.rates,
    timeseries: settled(timeseries) ?? { days: range, points: [] },
    byModel: settled(byModel) ?? { days: range, rows: [] },
    llmByDay: settled(llmByDay) ?? { days: range, models: [] },
  };
}

export const NOTHING_LOADED: Loaded = { snapshot: null, rates: null, timeseries: null, byModel: null, llmByDay: null };

export function UsagePage({ client }: UsagePageProps) {
  const [usage] = useState(() => client ?? getUsageClient());
  const [days, setDays] = useState<UsageRange>(15);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [data, setData] = useState<Loaded>(NOTHING_LOADED);
  const dataRef = useRef<Loaded>(NOTHING_LOADED);
  // Only the newest load may store what it read, so a slow earlier range never overwrites a later one.
  const generation = useRef(0);

  const load = useCallback(
    async (range: UsageRange) => {
      const mine = ++generation.current;
      setLoading(true);
      setError(null);
      try {
        const next = await readUsage(usage, range, dataRef.current);
        if (mine !== generation.current) return;
        dataRef.current = next;
        setData(next);
      } catch (err) {
        if (mine === generation.current) setError(errorMessage(err));
      } finally {
        if (mine === generation.current) setLoading(false);
      }
    },
    [usage],
  );

  useEffect(() => {
    void load(days);
  }, [load, days]);

  const rate = pointsPerYuan(data.rates, data.snapshot);
  return (
    <div data-testid="usage-page" className="h-full overflow-y-auto bg-background text-foreground">
      <div className="mx-auto flex max-w-[64rem] flex-col gap-4 px-6 py-8">
        <div className="flex flex-wrap items-center gap-3">
          <BarChart3 className="h-5 w-5 text-primary" aria-hidden="true" />
          <div className="min-w-0 flex-1">
            <h1 className="text-xl font-semibold">用量与计费</h1>
            <p className="mt-1 text-sm text-muted-foreground">当前余量 · 近 {days} 天趋势 · 模型用量 · 计费规则</p>
          </div>
          <div role="group" aria-label="时间范围" className="inline-flex overflow-hidden rounded-md border border-border">
            {USAGE_RANGES.map((d) => (
              <button
                key={d}
                type="button"
                aria-pressed={days === d}
                onClick={() => setDays(d)}
                className={`px-3 py-1 text-xs transition-colors ${days === d ? "bg-primary text-primary-foreground" : "hover:bg-accent"}`}
              >
                {d} 天
              </button>
            ))}
          </div>
          <button
            type="button"
            title="刷新"
            disabled={loading}
            onClick={() => void load(days)}
            className="inline-flex items-center gap-1 rounded-md border border-border px-2 py-1 text-xs hover:bg-accent disabled:pointer-events-none disabled:opacity-50"
          >
            <RefreshCw className={`h-3.5 w-3.5 ${loading ? "animate-spin" : ""}`} aria-hidden="true" />
            刷新
          </button>
        </div>
        {error !== null && (
          <div role="alert" className="rounded-md bg-destructive/10 px-3 py-2 text-sm text-destructive">
            加载失败:{error}
          </div>
        )}
        <StatusSection snapshot={data.snapshot} />
        <TrendSection series={data.timeseries} loading={loading} />
        <ByModelSection table={data.byModel} rate={rate} loading={loading} />
        <LlmSection series={data.llmByDay} loading={loading} />
        <RatesSection rates={data.rates} loading={loading} />
      </div>
    </div>
  );
}

export default UsagePage;
