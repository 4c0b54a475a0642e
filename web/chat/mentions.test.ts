import { describe, expect, it } from "vitest";
import type { MentionedItem, MentionLibrary } from "../engine/turn_hooks";
import {
  buildMentionBlock,
  extractMentions,
  formatIndexStatus,
  formatItemSize,
  mentionKey,
  mentionsToPlainText,
  mentionToken,
  splitMentions,
  type MentionRef,
} from "./mentions";

describe("mention tokens", () => {
  it("writes tokens with '[', ']' and '|' replaced, and reads them back", () => {
    const item: MentionRef = { kind: "item", itemId: "item_[1]|x", name: "报告[终稿]|v2" };
    const space: MentionRef = { kind: "space", spaceId: "space_1", name: "项目 A" };
    expect(mentionToken(item)).toBe("[[m:i:item__1__x|报告_终稿__v2]]");
    expect(mentionToken(space)).toBe("[[m:s:space_1|项目 A]]");
    expect(mentionKey(item)).toBe("i:item_[1]|x");
    expect(mentionKey(space)).toBe("s:space_1");

    const text = `看${mentionToken(item)}和${mentionToken(space)}${mentionToken(space)}`;
    expect(splitMentions(text)).toEqual([
      { kind: "text", text: "看" },
      { kind: "mention", ref: { kind: "item", itemId: "item__1__x", name: "报告_终稿__v2" } },
      { kind: "text", text: "和" },
      { kind: "mention", ref: { kind: "space", spaceId: "space_1", name: "项目 A" } },
      { kind: "mention", ref: { kind: "space", spaceId: "space_1", name: "项目 A" } },
    ]);
    expect(extractMentions(text).map(mentionKey)).toEqual(["i:item__1__x", "s:space_1", "s:space_1"]);
    expect(mentionsToPlainText(text)).toBe("看@报告_终稿__v2和@项目 A@项目 A");
    // Repeated calls do not share the pattern's position.
    expect(extractMentions(text)).toHaveLength(3);
  });

  it("leaves text that only looks like a token alone", () => {
    for (const text of ["[[m:x:1|a]]", "[[m:i:|a]]", "[[m:i:1 a]]", "普通文本"]) {
      expect(extractMentions(text)).toEqual([]);
      expect(mentionsToPlainText(text)).toBe(text);
      expect(splitMentions(text)).toEqual([{ kind: "text", text }]);
    }
    expect(splitMentions("")).toEqual([]);
  });
});

describe("size and status texts", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [5 * 1024 * 1024 + 300 * 1024, "5.3 MB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatItemSize(bytes)).toBe(text);
  });

  it.each([
    ["done", "已索引"],
    ["indexing", "索引中"],
    ["failed", "索引失败"],
    ["pending", "pending"],
    ["", "未索引"],
  ])("status %j reads %s", (status, text) => {
    expect(formatIndexStatus(status)).toBe(text);
  });
});

/** A small in-memory library: items with their texts, Spaces with their items. */
function library(
  items: (MentionedItem & { text?: string | Error })[],
  spaces: Record<string, number | Error> = {},
  failing: string[] = [],
): MentionLibrary {
  return {
    getItem(id) {
      if (failing.includes(id)) return Promise.reject(new Error("db down"));
      return Promise.resolve(items.find((i) => i.id === id) ?? null);
    },
    getExtractedText(id) {
      const text = items.find((i) => i.id === id)?.text;
      return text instanceof Error ? Promise.reject(text) : Promise.resolve(text ?? null);
    },
    listItems(spaceId) {
      const n = spaces[spaceId];
      if (n instanceof Error) return Promise.reject(n);
      return Promise.resolve(Array.from({ length: n ?? 0 }, (_, i) => i));
    },
  };
}

const item = (id: string, name: string): MentionRef => ({ kind: "item", itemId: id, name });
const TOOLS = "工具:`library_get(id, with_content=true)` 读未 inline 的全文 · `library_search(query)` 跨资料库找";

describe("buildMentionBlock", () => {
  it("inlines a done item's trimmed text indented in a fence", async () => {
    const lib = library([{ id: "a", displayName: "笔记.md", sizeBytes: 2048, indexStatus: "done", text: "\n第一行\n第二行\n" }]);
    expect(await buildMentionBlock([item("a", "旧名")], lib)).toBe(
      ["【已附加资料】", "- 文件: 笔记.md (id: a · 2.0 KB · 已索引)", "  ```", "  第一行", "  第二行", "  ```", "【/已附加资料】", ""].join("\n"),
    );
    expect(await buildMentionBlock([], lib)).toBe("");
  });

  it("inlines 5000 characters, not 5001, and counts a repeated item twice against the total", async () => {
    const lib = library([
      { id: "max", displayName: "max.txt", sizeBytes: 5000, indexStatus: "done", text: "x".repeat(5000) },
      { id: "over", displayName: "over.txt", sizeBytes: 5001, indexStatus: "done", text: "y".repeat(5001) },
    ]);
    const exact = await buildMentionBlock([item("max", "max")], lib);
    expect(exact).toContain(`  ${"x".repeat(5000)}`);
    expect(exact).not.toContain(TOOLS);

    const over = await buildMentionBlock([item("over", "over")], lib);
    expect(over).not.toContain("```");
    expect(over).toContain(TOOLS);

    // 5000 + 5000 reaches the total; the third mention finds it reached.
    const thrice = await buildMentionBlock([item("max", "max"), item("max", "max"), item("max", "max")], lib);
    expect(thrice.split("\n").filter((l) => l.startsWith("- 文件: max.txt"))).toHaveLength(3);
    expect(thrice.split("  ```").length - 1).toBe(4);
    expect(thrice).toContain(TOOLS);
  });

  it("skips a missing item without a tools line; a failed lookup, a blank or failing text and Spaces set it", async () => {
    const lib = library(
      [
        { id: "blank", displayName: "空.txt", sizeBytes: 10, indexStatus: "done", text: "   " },
        { id: "broken", displayName: "坏.txt", sizeBytes: 10, indexStatus: "done", text: new Error("read failed") },
        { id: "pending", displayName: "新.pdf", sizeBytes: 10, indexStatus: "indexing" },
      ],
      { s1: 3, s2: new Error("count failed") },
      ["down"],
    );
    expect(await buildMentionBlock([item("gone", "没了")], lib)).toBe("【已附加资料】\n【/已附加资料】\n");
    // A pending item is listed without text and without the tools line.
    expect(await buildMentionBlock([item("pending", "新")], lib)).not.toContain(TOOLS);

    const cases: [MentionRef, string][] = [
      [item("down", "查不到"), "- 文件: 查不到 (id: down)"],
      [item("blank", "空"), "- 文件: 空.txt (id: blank · 10 B · 已索引)"],
      [item("broken", "坏"), "- 文件: 坏.txt (id: broken · 10 B · 已索引)"],
      [{ kind: "space", spaceId: "s1", name: "项目" }, "- Space: 项目 (3 个文件 · spaceId: s1)"],
      [{ kind: "space", spaceId: "s2", name: "归档" }, "- Space: 归档 (spaceId: s2)"],
    ];
    for (const [mention, line] of cases) {
      expect(await buildMentionBlock([mention], lib)).toBe(["【已附加资料】", line, TOOLS, "【/已附加资料】", ""].join("\n"));
    }
  });
});
