import { describe, expect, it } from "vitest";
import {
  displayNameOf,
  fileBadge,
  indexStatusDisplay,
  isPageReadable,
  needsPolling,
  positionInside,
  sizeText,
  timeText,
} from "./library_page_format";

describe("library page texts", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 ** 2 - 1, "1024.0 KB"],
    [5 * 1024 ** 2, "5.0 MB"],
    [1024 ** 3, "1.00 GB"],
    [2.5 * 1024 ** 3, "2.50 GB"],
  ])("size %i reads %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it("time reads month, day, hour and minute with two digits each", () => {
    expect(timeText(new Date(2026, 2, 3, 9, 5).getTime())).toMatch(/03.*03.*09:05/);
  });

  it.each([
    ["报告.PDF", "PDF", "red"],
    ["a.doc", "DOC", "blue"],
    ["a.docx", "DOC", "blue"],
    ["t.xls", "XLS", "green"],
    ["s.pptx", "PPT", "orange"],
    ["n.md", "MD", "violet"],
    ["n.txt", "TXT", "grey"],
    ["archive.tar.gzip", "GZIP", "grey"],
    ["photo.jpeg", "JPEG", "grey"],
    ["Makefile", "FILE", "grey"],
  ])("%s has the badge %s (%s)", (name, text, color) => {
    expect(fileBadge(name)).toEqual({ text, color });
  });

  it.each([
    ["done", "check", "success", "已索引"],
    ["indexing", "spinner", "primary", "索引中"],
    ["pending", "clock", "muted", "待索引"],
    ["failed", "warning", "warning", "失败"],
    ["unsupported", "clock", "muted", "不支持"],
    ["disabled", "clock", "muted", "—"],
    ["queued", "clock", "muted", "queued"],
  ])("status %s shows %s %s %s", (status, icon, tone, text) => {
    expect(indexStatusDisplay(status)).toEqual({ icon, tone, text });
  });

  it("takes only readable extensions, by the last dot, in any case", () => {
    expect(["/d/a.PDF", "/d/b.zip", "/d/c.tar.md", "/d/noext", "C:\\x\\y.docx", "/d/pdf"].filter(isPageReadable)).toEqual([
      "/d/a.PDF",
      "/d/c.tar.md",
      "C:\\x\\y.docx",
    ]);
    expect(displayNameOf("C:\\x\\y.docx")).toBe("y.docx");
    expect(displayNameOf("/a/b/报告.pdf")).toBe("报告.pdf");
  });

  it("polls while any index or summary status is unfinished", () => {
    expect(needsPolling([])).toBe(false);
    expect(needsPolling([{ indexStatus: "done", summaryStatus: "failed" }, { indexStatus: "unsupported", summaryStatus: "disabled" }])).toBe(false);
    expect(needsPolling([{ indexStatus: "done", summaryStatus: "pending" }])).toBe(true);
    expect(needsPolling([{ indexStatus: "indexing", summaryStatus: "done" }])).toBe(true);
  });

  it("compares physical drag positions with the page rectangle after the pixel ratio", () => {
    const rect = { left: 200, top: 0, right: 1000, bottom: 600 };
    expect(positionInside({ x: 500, y: 100 }, rect, 2)).toBe(true);
    expect(positionInside({ x: 390, y: 100 }, rect, 2)).toBe(false);
    expect(positionInside({ x: 390, y: 100 }, rect, 1)).toBe(true);
    expect(positionInside({ x: 1001, y: 100 }, rect, 1)).toBe(false);
  });
});
