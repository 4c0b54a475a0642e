import { describe, expect, it } from "vitest";
import { Chunker, cutSentences } from "./chunker";

const noOverlap = new Chunker({ overlapChars: 0 });

describe("Chunker.split", () => {
  it.each([
    ["blank text", "  \n\t\n ", []],
    ["short paragraphs joined into one block", "第一段。\n\n第二段。\n\n第三段。", ["第一段。\n第二段。\n第三段。"]],
    ["a heading without body stands alone", "# 只有标题", ["# 只有标题"]],
    ["text before the first heading is a section of its own", "前言\n# 第一章\n正文", ["前言", "# 第一章\n正文"]],
    ["four hashes are no heading", "#### 不是标题\n正文", ["#### 不是标题\n正文"]],
  ])("%s", (_name, text, expected) => {
    expect(noOverlap.split(text)).toEqual(expected);
  });

  it("keeps a 2000-character fenced code block whole in one passage", () => {
    const code = "```js\n" + "x = 1;\n\n".repeat(250) + "```";
    expect(code.length).toBeGreaterThanOrEqual(2000);
    const passages = noOverlap.split(`# 代码\n\n${code}\n\n后记一句话。`);
    const holding = passages.filter((p) => p.includes("```js"));
    expect(holding).toHaveLength(1);
    expect(holding[0]).toContain(code);
  });

  it("keeps a table whole, and the line after it stays on its own line", () => {
    const table = "| 名称 | 数量 |\n|---|---|\n| 苹果 | 3 |";
    const long = "说明文字。".repeat(30);
    const passages = noOverlap.split(`${table}\n下一行\n\n${long}`);
    expect(passages[0]).toBe(`${table}\n下一行`);
    expect(passages[1]).toBe(long);
  });

  it("cuts 1700 characters without boundaries under a 10-character heading into 789, 789 and 122", () => {
    const heading = "# 标题一二三四五六";
    expect(heading).toHaveLength(10);
    const passages = noOverlap.split(`${heading}\n${"字".repeat(1700)}`);
    expect(passages.map((p) => p.slice(heading.length + 1).length)).toEqual([789, 789, 122]);
    for (const p of passages) expect(p.startsWith(`${heading}\n`)).toBe(true);
  });

  it("appends a line break, an ellipsis and the next passage's first 80 characters to all but the last", () => {
    const chunker = new Chunker();
    const para = (c: string) => c.repeat(300);
    const [a, b, c] = [para("甲"), para("乙"), para("丙")];
    expect(chunker.split(`${a}\n\n${b}\n\n${c}`)).toEqual([`${a}\n…${b.slice(0, 80)}`, `${b}\n…${c.slice(0, 80)}`, c]);
  });
});

describe("cutSentences", () => {
  it("cuts after the last boundary above 0.7 × size, else at size", () => {
    // A full stop at index 8 (above 0.7 × 10): the cut falls after it.
    expect(cutSentences("一二三四五六七八。十一二三", 10)).toEqual(["一二三四五六七八。", "十一二三"]);
    // The only boundary lies below 0.7 × size: cut at size.
    expect(cutSentences("一二。四五六七八九十一二三", 10)).toEqual(["一二。四五六七八九十", "一二三"]);
  });
});
