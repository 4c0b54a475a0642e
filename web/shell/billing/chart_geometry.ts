// Geometry of the usage page's charts, in drawing units: the area chart of daily
// points and the stacked bars of a model's daily tokens.
import { axisDate, formatCompact } from "./numbers";

export interface ChartFrame {
  width: number;
  height: number;
  left: number;
  right: number;
  top: number;
  bottom: number;
}

export const AREA_FRAME: ChartFrame = { width: 720, height: 180, left: 8, right: 8, top: 12, bottom: 28 };
export const BAR_FRAME: ChartFrame = { width: 360, height: 140, left: 6, right: 6, top: 8, bottom: 22 };

export function plotWidth(f: ChartFrame): number {
  return f.width - f.left - f.right;
}

export function plotHeight(f: ChartFrame): number {
  return f.height - f.top - f.bottom;
}

export function plotBottom(f: ChartFrame): number {
  return f.height - f.bottom;
}

/** x of point i of n: the middle of the plot for a single point. */
export function pointX(f: ChartFrame, i: number, n: number): number {
  if (n <= 1) return f.left + plotWidth(f) / 2;
  return f.left + (i / (n - 1)) * plotWidth(f);
}

/** y of a value: the plot bottom when the max is 0. */
export function valueY(f: ChartFrame, value: number, max: number): number {
  if (max <= 0) return plotBottom(f);
  return plotBottom(f) - (value / max) * plotHeight(f);
}

export interface GuideLine {
  y: number;
  /** The bottom line is solid, the others dashed. */
  dashed: boolean;
}

/** Horizontal guide lines at 0, ½ and 1 of the plot height. */
export function guideLines(f: ChartFrame): GuideLine[] {
  return [0, 0.5, 1].map((at) => ({ y: plotBottom(f) - at * plotHeight(f), dashed: at !== 0 }));
}

export const GUIDE_DASH = "2 3";

export interface AxisLabel {
  text: string;
  x: number;
  y: number;
  anchor: "start" | "middle" | "end";
}

/**
 * The date labels: the first at the left, the middle one (point ⌊n ÷ 2⌋) at the
 * centre when there are 3 or more, the last at the right; `lift` units above the
 * bottom edge.
 */
export function dateLabels(f: ChartFrame, dates: string[], lift: number): AxisLabel[] {
  const n = dates.length;
  const first = dates[0];
  const last = dates[n - 1];
  if (first === undefined || last === undefined) return [];
  const y = f.height - lift;
  const labels: AxisLabel[] = [{ text: axisDate(first), x: f.left, y, anchor: "start" }];
  const middle = dates[Math.floor(n / 2)];
  if (n >= 3 && middle !== undefined) labels.push({ text: axisDate(middle), x: f.width / 2, y, anchor: "middle" });
  labels.push({ text: axisDate(last), x: f.width - f.right, y, anchor: "end" });
  return labels;
}

/** The largest value, compact, at the top left, its baseline just above the top guide line when the margin allows; none when it is 0. */
export function maxLabel(f: ChartFrame, max: number, fontSize: number): AxisLabel | null {
  if (max <= 0) return null;
  return { text: formatCompact(max), x: f.left, y: Math.max(f.top - 2, fontSize - 1), anchor: "start" };
}

export interface AreaChart {
  points: { x: number; y: number; title: string }[];
  /** The curve through the points. */
  line: string;
  /** The closed area under the curve. */
  area: string;
  guides: GuideLine[];
  labels: AxisLabel[];
  max: AxisLabel | null;
}

const round = (n: number) => Math.round(n * 100) / 100;

export function areaChart(series: { date: string; tokenCost: number }[]): AreaChart {
  const f = AREA_FRAME;
  const n = series.length;
  const max = Math.max(0, ...series.map((p) => p.tokenCost));
  const points = series.map((p, i) => ({
    x: round(pointX(f, i, n)),
    y: round(valueY(f, p.tokenCost, max)),
    title: `${p.date}: ${formatCompact(p.tokenCost)} 算力点`,
  }));
  const line = points.map((p, i) => `${i === 0 ? "M" : "L"}${p.x},${p.y}`).join(" ");
  const bottom = plotBottom(f);
  const first = points[0];
  const last = points[n - 1];
  const area = first && last ? `M${first.x},${bottom} ${points.map((p) => `L${p.x},${p.y}`).join(" ")} L${last.x},${bottom} Z` : "";
  return {
    points,
    line,
    area,
    guides: guideLines(f),
    labels: dateLabels(f, series.map((p) => p.date), 8),
    max: maxLabel(f, max, 10),
  };
}

export type BarPart = "output" | "uncachedInput" | "cachedInput";

/** The stacking order, from the bottom. */
export const BAR_STACK: BarPart[] = ["output", "uncachedInput", "cachedInput"];

export interface BarSegment {
  part: BarPart;
  x: number;
  y: number;
  width: number;
  height: number;
  title: string;
}

export interface BarChart {
  segments: BarSegment[];
  guides: GuideLine[];
  labels: AxisLabel[];
  max: AxisLabel | null;
  /** The largest day total; 0 means there is nothing to draw. */
  maxTotal: number;
  /** All three series over all days. */
  sum: number;
}

export interface BarSlot {
  x: number;
  width: number;
}

/** Day i of n: a slot of plot width ÷ n, the bar leaving a gap of max(0.8, 15 %) of it, half on each side. */
export function barSlot(f: ChartFrame, i: number, n: number): BarSlot {
  const slot = plotWidth(f) / n;
  const gap = Math.max(0.8, slot * 0.15);
  return { x: f.left + i * slot + gap / 2, width: slot - gap };
}

export function barChart(points: { date: string; cachedInput: number; uncachedInput: number; output: number }[]): BarChart {
  const f = BAR_FRAME;
  const n = points.length;
  const totals = points.map((p) => p.cachedInput + p.uncachedInput + p.output);
  const maxTotal = Math.max(0, ...totals);
  const sum = totals.reduce((a, b) => a + b, 0);
  const segments: BarSegment[] = [];
  if (maxTotal > 0) {
    points.forEach((p, i) => {
      if ((totals[i] ?? 0) <= 0) return;
      const slot = barSlot(f, i, n);
      const title = [
        p.date,
        `输入(缓存):${formatCompact(p.cachedInput)}`,
        `输入(未命中):${formatCompact(p.uncachedInput)}`,
        `输出:${formatCompact(p.output)}`,
      ].join("\n");
      let base = plotBottom(f);
      for (const part of BAR_STACK) {
        const value = p[part];
        if (value <= 0) continue;
        const height = (value / maxTotal) * plotHeight(f);
        base -= height;
        segments.push({ part, x: round(slot.x), y: round(base), width: round(slot.width), height: round(height), title });
      }
    });
  }
  return {
    segments,
    guides: guideLines(f),
    labels: dateLabels(f, points.map((p) => p.date), 6),
    max: maxLabel(f, maxTotal, 9),
    maxTotal,
    sum,
  };
}
