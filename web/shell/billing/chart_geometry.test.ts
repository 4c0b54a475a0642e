import { describe, expect, it } from "vitest";
import { AREA_FRAME, BAR_FRAME, areaChart, barChart, barSlot, guideLines, pointX, valueY } from "./chart_geometry";

const day = (n: number) => `2026-01-${String(n).padStart(2, "0")}`;
const series = (...costs: number[]) => costs.map((tokenCost, i) => ({ date: day(i + 1), tokenCost }));

describe("area chart", () => {
  // Plot of the 720 × 180 area: x from 8 to 712, y from 12 (top) to 152 (bottom).
  it("places points across the plot and values up from its bottom", () => {
    expect(pointX(AREA_FRAME, 0, 5)).toBe(8);
    expect(pointX(AREA_FRAME, 4, 5)).toBe(712);
    expect(pointX(AREA_FRAME, 2, 5)).toBe(360);
    expect(valueY(AREA_FRAME, 0, 100)).toBe(152);
    expect(valueY(AREA_FRAME, 100, 100)).toBe(12);
    expect(valueY(AREA_FRAME, 50, 100)).toBe(82);
  });

  it("centres a single point and labels only the first date, again as the last", () => {
    const chart = areaChart(series(40));
    expect(chart.points).toEqual([{ x: 360, y: 12, title: "2026-01-01: 40 算力点" }]);
    expect(chart.labels.map((l) => [l.text, l.anchor])).toEqual([
      ["01-01", "start"],
      ["01-01", "end"],
    ]);
  });

  it("labels two points at the ends without a middle date", () => {
    const chart = areaChart(series(1, 2));
    expect(chart.labels.map((l) => l.anchor)).toEqual(["start", "end"]);
    expect(chart.labels.map((l) => l.text)).toEqual(["01-01", "01-02"]);
  });

  it("puts the middle date of point ⌊n ÷ 2⌋ at the centre, 8 units above the bottom edge", () => {
    const chart = areaChart(series(1, 2, 3, 4));
    expect(chart.labels).toEqual([
      { text: "01-01", x: 8, y: 172, anchor: "start" },
      { text: "01-03", x: 360, y: 172, anchor: "middle" },
      { text: "01-04", x: 712, y: 172, anchor: "end" },
    ]);
  });

  it("keeps every point at the bottom and shows no maximum when the max is 0", () => {
    const chart = areaChart(series(0, 0, 0));
    expect(chart.points.map((p) => p.y)).toEqual([152, 152, 152]);
    expect(chart.max).toBeNull();
  });

  it("draws the curve, the closed area and the compact maximum", () => {
    const chart = areaChart(series(0, 1_234_567));
    expect(chart.line).toBe("M8,152 L712,12");
    expect(chart.area).toBe("M8,152 L8,152 L712,12 L712,152 Z");
    expect(chart.max).toEqual({ text: "1.23M", x: 8, y: 10, anchor: "start" });
    expect(chart.points[1]?.title).toBe("2026-01-02: 1.23M 算力点");
  });

  it("has guide lines at the bottom (solid), the middle and the top (dashed)", () => {
    expect(guideLines(AREA_FRAME)).toEqual([
      { y: 152, dashed: false },
      { y: 82, dashed: true },
      { y: 12, dashed: true },
    ]);
  });
});

const tokens = (cachedInput: number, uncachedInput: number, output: number, n = 1) => ({ date: day(n), cachedInput, uncachedInput, output });

describe("stacked bars", () => {
  // Plot of the 360 × 140 area: x from 6 to 354 (348 wide), y from 8 to 118 (110 high).
  it.each([
    // 348 ÷ 2 = 174 per slot: 15 % = 26.1 is the gap.
    [2, 0, { x: 6 + 13.05, width: 174 - 26.1 }],
    [2, 1, { x: 180 + 13.05, width: 174 - 26.1 }],
    // 348 ÷ 90 ≈ 3.87 per slot: 15 % ≈ 0.58, so the gap is 0.8.
    [90, 0, { x: 6 + 0.4, width: 348 / 90 - 0.8 }],
  ])("slot of %d days, day %d", (n, i, expected) => {
    const slot = barSlot(BAR_FRAME, i, n);
    expect(slot.x).toBeCloseTo(expected.x, 6);
    expect(slot.width).toBeCloseTo(expected.width, 6);
  });

  it("stacks output, uncached input, cached input from the bottom, scaled to the largest day", () => {
    const chart = barChart([tokens(10, 20, 30, 1), tokens(5, 5, 10, 2)]);
    expect(chart.maxTotal).toBe(60);
    expect(chart.sum).toBe(80);
    const first = chart.segments.filter((s) => s.x < 180);
    expect(first.map((s) => s.part)).toEqual(["output", "uncachedInput", "cachedInput"]);
    expect(first.map((s) => s.height)).toEqual([55, 36.67, 18.33]);
    // Each part sits on the one below it, the lowest on the plot bottom.
    expect(first[0]?.y).toBe(63);
    expect(first[1]?.y).toBeCloseTo(63 - 36.67, 1);
    expect(first[2]?.y).toBe(8);
    expect(first[0]?.title).toBe("2026-01-01\n输入(缓存):10\n输入(未命中):20\n输出:30");
  });

  it("draws neither parts of 0 nor days whose total is 0", () => {
    const chart = barChart([tokens(0, 0, 0, 1), tokens(0, 7, 0, 2), tokens(3, 0, 1, 3)]);
    expect(chart.segments.map((s) => s.part)).toEqual(["uncachedInput", "output", "cachedInput"]);
    expect(new Set(chart.segments.map((s) => s.x)).size).toBe(2);
  });

  it("draws nothing and shows no maximum when every day is 0", () => {
    const chart = barChart([tokens(0, 0, 0, 1), tokens(0, 0, 0, 2)]);
    expect(chart.maxTotal).toBe(0);
    expect(chart.segments).toEqual([]);
    expect(chart.max).toBeNull();
  });

  it("writes its date labels 6 units above the bottom edge", () => {
    const chart = barChart([tokens(1, 0, 0, 1), tokens(1, 0, 0, 2), tokens(1, 0, 0, 3)]);
    expect(chart.labels).toEqual([
      { text: "01-01", x: 6, y: 134, anchor: "start" },
      { text: "01-02", x: 180, y: 134, anchor: "middle" },
      { text: "01-03", x: 354, y: 134, anchor: "end" },
    ]);
    expect(chart.max).toEqual({ text: "1", x: 6, y: 8, anchor: "start" });
  });
});
