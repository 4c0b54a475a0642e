import { describe, expect, it, vi } from "vitest";
import { addDroppedFiles, isInside } from "./drops";
import { conversationToMarkdown, markdownFileName } from "./markdown_export";
import { buildMessageItems } from "../virtual_list";
import { answerPositions, answerText, lastAnswerIndex } from "./message_items";
import { formatFileSize, imageMimeForName, outputFilesOf, outputIconFor, outputsOfResult } from "./output_files";
import { applyRewindResult, type RewindResult } from "./rewind_result";
import { budgetBannerText, statsLine } from "./stats_line";
import { error, notice, text, thinking, tool, user } from "./test_blocks";

describe("conversationToMarkdown", () => {
  it("writes user entries and one assistant entry per run of answer texts, leaving other blocks out", () => {
    const blocks = [
      user("问题 [[m:i:it1|报告.pdf]]"),
      thinking("想一想"),
      text("第一段"),
      tool("read_file", "{}"),
      text("第二段"),
      notice("已中断"),
      error("overloaded", "忙"),
      user("再问"),
      text("再答"),
    ];
    expect(conversationToMarkdown(blocks, "标题").split("\n")).toEqual([
      "# 标题",
      "",
      "---",
      "",
      "**用户**",
      "",
      "问题 [[m:i:it1|报告.pdf]]",
      "",
      "---",
      "",
      "第一段\n\n第二段".split("\n"),
      "",
      "---",
      "",
      "**用户**",
      "",
      "再问",
      "",
      "---",
      "",
      "再答",
      "",
    ].flat());
  });

  it("falls back to the title 对话 and opens an assistant entry when the answer comes first", () => {
    expect(conversationToMarkdown([text("先答")], "")).toBe(["# 对话", "", "---", "", "先答", ""].join("\n"));
    expect(conversationToMarkdown([], null)).toBe("# 对话\n");
  });

  it.each([
    ["a/b:c", "a_b_c.md"],
    ['x\\y*z?"w"<v>|u', "x_y_z__w__v__u.md"],
    ["", "对话.md"],
    ["普通标题", "普通标题.md"],
  ])("offers %j as the file name %j", (title, name) => {
    expect(markdownFileName(title)).toBe(name);
  });
});

describe("output files", () => {
  it.each([
    [
      "file_name, mime type and size",
      { success: true, outputs: [{ file_name: "chart.png", mime_type: "image/png", size_bytes: 2048 }] },
      [{ fileName: "chart.png", mimeType: "image/png", sizeBytes: 2048 }],
    ],
    [
      "path when there is no file_name, default type, no size",
      { success: true, outputs: [{ path: "out/report.docx" }] },
      [{ fileName: "out/report.docx", mimeType: "application/octet-stream" }],
    ],
    ["outputs with neither name are skipped", { success: true, outputs: [{ mime_type: "text/plain" }, { file_name: "a.txt" }] }, [
      { fileName: "a.txt", mimeType: "application/octet-stream" },
    ]],
    ["success false", { success: false, outputs: [{ file_name: "a.txt" }] }, []],
    ["success missing", { outputs: [{ file_name: "a.txt" }] }, []],
    ["no outputs list", { success: true, outputs: "a.txt" }, []],
  ])("%s", (_name, result, files) => {
    expect(outputsOfResult(JSON.stringify(result))).toEqual(files);
  });

  it("gives none for a result that is not JSON or not an object", () => {
    expect(outputsOfResult("chart.png written")).toEqual([]);
    expect(outputsOfResult("[1,2]")).toEqual([]);
  });

  it("takes only finished, successful tool calls of the item's positions", () => {
    const ok = JSON.stringify({ success: true, outputs: [{ file_name: "a.png", mime_type: "image/png" }] });
    const blocks = [user("u"), tool("gen", ok), tool("gen", ok, true), tool("gen"), text("t"), tool("gen", ok)];
    expect(outputFilesOf(blocks.slice(1, 5)).map((f) => f.fileName)).toEqual(["a.png"]);
    expect(outputFilesOf(blocks)).toHaveLength(2);
  });

  it.each([
    ["image/png", "image"],
    ["video/mp4", "video"],
    ["application/pdf", "document"],
    ["application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "spreadsheet"],
    ["application/vnd.ms-excel", "spreadsheet"],
    ["text/csv", "spreadsheet"],
    ["application/zip", "archive"],
    ["application/x-7z-compressed", "archive"],
    ["text/plain", "document"],
    ["application/vnd.openxmlformats-officedocument.wordprocessingml.document", "document"],
    ["application/octet-stream", "file"],
  ])("%s has the icon %s", (mime, icon) => {
    expect(outputIconFor(mime)).toBe(icon);
  });

  it.each([
    [0, "0B"],
    [1023, "1023B"],
    [1024, "1.0KB"],
    [1536, "1.5KB"],
    [1024 * 1024 - 1, "1024.0KB"],
    [1024 * 1024, "1.0MB"],
    [5.25 * 1024 * 1024, "5.3MB"],
  ])("%d bytes read %s", (bytes, label) => {
    expect(formatFileSize(bytes)).toBe(label);
  });

  it.each([
    ["a.PNG", "image/png"],
    ["a.jpg", "image/jpeg"],
    ["a.jpeg", "image/jpeg"],
    ["a.gif", "image/gif"],
    ["a.webp", "image/webp"],
    ["a.bmp", "image/bmp"],
    ["a.svg", "image/svg+xml"],
    ["a.tiff", "application/octet-stream"],
    ["noext", "application/octet-stream"],
  ])("the preview reads %s as %s", (name, mime) => {
    expect(imageMimeForName(name)).toBe(mime);
  });
});

describe("statistics line", () => {
  it.each([
    [{ chars: 0 }, ""],
    [{ chars: 10, ttftMs: 320.4 }, "TTFT 320ms"],
    [{ chars: 0, ttftMs: 320, totalMs: 1800 }, "TTFT 320ms · 1800ms"],
    [{ chars: 90, ttftMs: 320, totalMs: 1800 }, "TTFT 320ms · 1800ms · 50 cps"],
    [{ chars: 90, totalMs: 0 }, "0ms"],
    [{ chars: 90, totalMs: 2000, inputTokens: 1200, outputTokens: 300 }, "2000ms · 45 cps · 1200 ↑ / 300 ↓"],
    [{ chars: 0, inputTokens: 1200 }, ""],
    [{ chars: 0, ttftMs: 10, totalMs: 20, inputTokens: 5, outputTokens: 6 }, "TTFT 10ms · 20ms · 5 ↑ / 6 ↓"],
    [{ chars: 0, inputTokens: 5, outputTokens: 6 }, "5 ↑ / 6 ↓"],
  ])("%j gives %j", (stats, line) => {
    expect(statsLine(stats)).toBe(line);
  });

  it("writes the budget banner with grouped numbers", () => {
    expect(budgetBannerText({ currentInputTokens: 123456, softLimitTokens: 150000 })).toBe(
      `上下文用量 ${(123456).toLocaleString()} / ${(150000).toLocaleString()} tokens — 建议新建对话避免被截断`,
    );
  });
});

describe("drops", () => {
  it("keeps attachable kinds only and skips paths already attached", () => {
    const first = addDroppedFiles([], ["/d/setup.exe", "/d/a.pdf", "/d/b.PNG", "/d/a.pdf", "/d/noext"]);
    expect(first.map((a) => a.absPath)).toEqual(["/d/a.pdf", "/d/b.PNG"]);
    const again = addDroppedFiles(first, ["/d/a.pdf", "/d/c.md"]);
    expect(again.map((a) => a.name)).toEqual(["a.pdf", "b.PNG", "c.md"]);
  });

  it("tests physical positions against the page's rectangle in CSS pixels", () => {
    const rect = { left: 100, top: 50, right: 500, bottom: 400 };
    expect(isInside({ x: 300, y: 200 }, rect, 2)).toBe(true);
    expect(isInside({ x: 1100, y: 200 }, rect, 2)).toBe(false);
    expect(isInside({ x: 150, y: 100 }, rect, 1)).toBe(true);
    expect(isInside({ x: 150, y: 40 }, rect, 1)).toBe(false);
  });
});

describe("message items", () => {
  it("finds the last answer item, its positions and its joined answer texts", () => {
    const blocks = [text("before"), user("q1"), thinking("t"), text("a"), tool("x", "{}"), text("b"), user("q2"), user("q3")];
    const items = buildMessageItems(blocks, "c1");
    expect(lastAnswerIndex(items)).toBe(2);
    const answer = items[2];
    if (answer?.kind !== "answer") throw new Error("answer item expected");
    expect(answerPositions(answer)).toEqual([2, 3, 4, 5]);
    expect(answerText(answer.blocks)).toBe("a\n\nb");
    expect(answerText([thinking("t"), tool("x")])).toBe("");
    expect(lastAnswerIndex(buildMessageItems([user("only")], "c1"))).toBe(-1);
  });
});

describe("rewind results", () => {
  function effects() {
    const calls: string[] = [];
    return {
      calls,
      refreshMessages: vi.fn(async () => {
        calls.push("refresh");
      }),
      refillComposer: vi.fn((value: string) => calls.push(`refill:${value}`)),
      toastSuccess: vi.fn((message: string) => calls.push(`success:${message}`)),
      toastInfo: vi.fn((message: string) => calls.push(`info:${message}`)),
    };
  }

  it.each<[string, RewindResult, string[]]>([
    ["rewound", { kind: "rewound", filesChanged: ["a", "b"], anchorMessageId: "m" }, ["success:已还原 2 个文件"]],
    [
      "rewound and edited with files",
      { kind: "rewound-and-edited", filesChanged: ["a"], anchorMessageId: "m", text: "原话" },
      ["refresh", "refill:原话", "success:已还原 1 个文件，对话已截断，可改后重发"],
    ],
    [
      "rewound and edited without files",
      { kind: "rewound-and-edited", filesChanged: [], anchorMessageId: null, text: "" },
      ["refresh", "refill:", "info:对话已截断，可改后重发"],
    ],
    ["no changes", { kind: "no-changes" }, []],
    ["cancelled", { kind: "cancelled" }, []],
  ])("%s", async (_name, result, calls) => {
    const fx = effects();
    await applyRewindResult(result, fx);
    expect(fx.calls).toEqual(calls);
  });
});
