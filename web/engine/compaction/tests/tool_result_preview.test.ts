import { describe, expect, it } from "vitest";
import { buildPreviewMessage, formatCharCount, previewOf, toolResultFileName } from "../tool_result_storage";

function withBreakAt(position: number, length: number): string {
  return `${"a".repeat(position)}\n${"b".repeat(length - position - 1)}`;
}

describe("persisted result preview", () => {
  it.each([
    { name: "last break at 3000 cuts there", content: withBreakAt(3000, 4500), preview: 3000, hasMore: true },
    { name: "last break at 1000 takes 4000", content: withBreakAt(1000, 4500), preview: 4000, hasMore: true },
    { name: "a break exactly at 4000 counts", content: withBreakAt(4000, 4500), preview: 4000, hasMore: true },
    { name: "a break at 2000 is too early", content: withBreakAt(2000, 4500), preview: 4000, hasMore: true },
    { name: "4000 characters are their own preview", content: "c".repeat(4000), preview: 4000, hasMore: false },
    { name: "fewer are too", content: "短", preview: 1, hasMore: false },
    // "😀" is two code units; the cut falls between them and is counted in code units.
    { name: "a surrogate pair at the cut", content: `${"d".repeat(3999)}😀${"e".repeat(100)}`, preview: 4000, hasMore: true },
  ])("$name", ({ content, preview, hasMore }) => {
    const result = previewOf(content);
    expect(result.preview).toBe(content.slice(0, preview));
    expect(result.hasMore).toBe(hasMore);
  });

  it.each([
    [0, "0 字符"],
    [1023, "1023 字符"],
    [1024, "1.0K 字符"],
    [4000, "3.9K 字符"],
    [1048575, "1024.0K 字符"],
    [1048576, "1.0M 字符"],
    [5 * 1048576 + 104858, "5.1M 字符"],
  ])("writes %i as %s", (n, text) => {
    expect(formatCharCount(n)).toBe(text);
  });

  it("builds the preview message, with the more-line only when cut", () => {
    const base = { filePath: "/docs/kelvro/tool-results/conv/call_1.txt", totalChars: 60_000, preview: "前几行" };
    expect(buildPreviewMessage({ ...base, hasMore: true })).toBe(
      [
        "<persisted-output>",
        "工具输出过大(58.6K 字符),完整内容已落盘:/docs/kelvro/tool-results/conv/call_1.txt",
        "若以下预览不足以回答问题,**主动调 read_tool_result(filepath, offset?, length?)** 按需读取片段。",
        "",
        "预览(前 3.9K 字符):",
        "前几行",
        "...(已截至预览大小,完整版见上方文件 — 后续字符用 offset 读)",
        "</persisted-output>",
      ].join("\n"),
    );
    expect(buildPreviewMessage({ ...base, totalChars: 1023, hasMore: false }).split("\n")).toEqual([
      "<persisted-output>",
      "工具输出过大(1023 字符),完整内容已落盘:/docs/kelvro/tool-results/conv/call_1.txt",
      "若以下预览不足以回答问题,**主动调 read_tool_result(filepath, offset?, length?)** 按需读取片段。",
      "",
      "预览(前 3.9K 字符):",
      "前几行",
      "</persisted-output>",
    ]);
  });

  it.each([
    ['a/b\\c:d*e?f"g<h>i|j', "a_b_c_d_e_f_g_h_i_j"],
    ["  call_1 \t", "call_1"],
    [" /x ", "_x"],
    ["..", "__"],
    [".", "_"],
    ["   ", "_"],
    ["a..b", "a..b"],
  ])("names %j as %j", (id, name) => {
    expect(toolResultFileName(id)).toBe(name);
  });
});
