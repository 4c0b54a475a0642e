// The usage page's charts, drawn as SVG from the geometry of chart_geometry.ts.
import { AREA_FRAME, BAR_FRAME, GUIDE_DASH, areaChart, barChart, type AxisLabel, type BarPart, type ChartFrame, type GuideLine } from "./chart_geometry";
import type { LlmDayPoint } from "./usage_client";

/** Opacity of the accent colour per stacked part. */
export const BAR_OPACITY: Record<BarPart, number> = { output: 0.95, uncachedInput: 0.6, cachedInput: 0.28 };

function Guides({ frame, guides }: { frame: ChartFrame; guides: GuideLine[] }) {
  return (
    <g className="text-border" stroke="currentColor" strokeWidth={0.5}>
      {guides.map((g) => (
        <line key={g.y} x1={frame.left} x2={frame.width - frame.right} y1={g.y} y2={g.y} strokeDasharray={g.dashed ? GUIDE_DASH : undefined} />
      ))}
    </g>
  );
}

function Labels({ labels, size }: { labels: (AxisLabel | null)[]; size: number }) {
  return (
    <g className="fill-muted-foreground" fontSize={size}>
      {labels.map(
        (l, i) =>
          l && (
            <text key={i} x={l.x} y={l.y} textAnchor={l.anchor}>
              {l.text}
            </text>
          ),
      )}
    </g>
  );
}

export function UsageAreaChart({ points }: { points: { date: string; tokenCost: number }[] }) {
  const chart = areaChart(points);
  const f = AREA_FRAME;
  return (
    <svg
      role="img"
      aria-label="近期用量趋势曲线"
      viewBox={`0 0 ${f.width} ${f.height}`}
      preserveAspectRatio="none"
      className="h-auto w-full text-primary"
      style={{ aspectRatio: `${f.width} / ${f.height}` }}
    >
      <Guides frame={f} guides={chart.guides} />
      <path d={chart.area} fill="currentColor" fillOpacity={0.12} stroke="none" />
      <path d={chart.line} fill="none" stroke="currentColor" strokeWidth={1.5} strokeLinejoin="round" strokeLinecap="round" />
      {chart.points.map((p, i) => (
        <circle key={i} cx={p.x} cy={p.y} r={2.5} fill="currentColor" data-testid="trend-dot">
          <title>{p.title}</title>
        </circle>
      ))}
      <Labels labels={[...chart.labels, chart.max]} size={10} />
    </svg>
  );
}

export function UsageBarChart({ model, points }: { model: string; points: LlmDayPoint[] }) {
  const chart = barChart(points);
  const f = BAR_FRAME;
  return (
    <svg
      role="img"
      aria-label={`${model} 每日用量堆叠柱状图`}
      viewBox={`0 0 ${f.width} ${f.height}`}
      preserveAspectRatio="none"
      className="h-auto w-full text-primary"
      style={{ aspectRatio: `${f.width} / ${f.height}` }}
    >
      <Guides frame={f} guides={chart.guides} />
      {chart.segments.map((s, i) => (
        <rect key={i} x={s.x} y={s.y} width={s.width} height={s.height} fill="currentColor" fillOpacity={BAR_OPACITY[s.part]} data-part={s.part}>
          <title>{s.title}</title>
        </rect>
      ))}
      <Labels labels={[...chart.labels, chart.max]} size={9} />
    </svg>
  );
}
