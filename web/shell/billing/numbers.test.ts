import { describe, expect, it } from "vitest";
import { axisDate, formatCompact, formatGrouped, formatYuanCents, formatYuanWhole, readInt } from "./numbers";

describe("reading numbers of a reply", () => {
  it.each([
    [3.9, 3],
    [-2.5, -2],
    [-0.4, 0],
    [42, 42],
    ["42", 42],
    ["7.8", 7],
    [" 12 ", 12],
    ["x", 0],
    ["", 0],
    [true, 0],
    [null, 0],
    [undefined, 0],
    [{}, 0],
    ["1e400", 0],
  ])("%j → %d", (value, expected) => {
    expect(Object.is(readInt(value), expected)).toBe(true);
  });
});

describe("writing numbers", () => {
  it.each([
    [1_234_567, "1.23M"],
    [1_000_000, "1.00M"],
    [12_345, "12.3k"],
    [1000, "1.0k"],
    [999, "999"],
    [0, "0"],
  ])("formatCompact(%d) = %s", (n, text) => {
    expect(formatCompact(n)).toBe(text);
  });

  it("groups by thousands and writes prices in yuan", () => {
    expect(formatGrouped(10_000_000)).toBe("10,000,000");
    expect(formatYuanWhole(2900)).toBe("¥29");
    expect(formatYuanWhole(29000)).toBe("¥290");
    expect(formatYuanCents(2900)).toBe("¥29.00");
    expect(formatYuanCents(1)).toBe("¥0.01");
  });

  it.each([
    ["2025-01-05", "01-05"],
    ["2025-01-05T08:00:00Z", "01-05T08:00:00Z"],
    ["01-05", "01-05"],
    ["", ""],
  ])("axis date of %j is %j", (date, text) => {
    expect(axisDate(date)).toBe(text);
  });
});
