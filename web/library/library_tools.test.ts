import { describe, expect, it } from "vitest";
import { highlightKeywords, sizeText } from "./library_tools";

describe("library tool texts", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [5 * 1048576 + 104858, "5.1 MB"],
  ])("size text of %i bytes is %s", (bytes, expected) => {
    expect(sizeText(bytes)).toBe(expected);
  });

  it.each([
    ["财务报表 2024 预算", ["财务报表", "2024", "预算"]],
    ["《红楼梦》的“人物”、结构（章回）", ["的“人物”", "红楼梦", "结构", "章回"]],
    ["a b cd cd", ["cd"]],
  ])("keywords of %s", (query, expected) => {
    expect(highlightKeywords(query)).toEqual(expected);
  });
});
