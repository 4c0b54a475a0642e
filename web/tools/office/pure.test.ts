// The office tools' rules that need no host: A1 addresses and ranges, file
// names, the slide geometry, and the two animation stages' parsing.
import { describe, expect, it } from "vitest";
import { collect, toolContext } from "../../engine/tests/helpers";
import type { AiProvider, AiStreamRequest, StreamChunk } from "../../engine/stream_types";
import { animationFileName, deckFileName, parseRange, usedRangeText, workbookFileName } from "./a1";
import { argbOf } from "./excel_operations";
import {
  CHART_MIN_CONTRAST,
  IMAGE_MISSING_TEXT,
  NO_CHART_DATA_TEXT,
  THEMES,
  chartColors,
  contrastRatio,
  normalizeSlide,
  slideShapes,
  themeName,
  type Shape,
} from "./deck_geometry";
import { createGenerateAnimationTool, directorHtml, directorUserMessage, parseScript } from "./generate_animation";
import { jsonCellValue } from "./workbook";

describe("parseRange", () => {
  it.each([
    ["a1:b2", "A1:B2", 2, 2],
    [" C3:C3 ", "C3:C3", 1, 1],
    ["aa10:AB12", "AA10:AB12", 3, 2],
  ])("%s → %s", (given, text, rows, cols) => {
    const range = parseRange(given);
    expect(range.text).toBe(text);
    expect([range.bottom - range.top + 1, range.right - range.left + 1]).toEqual([rows, cols]);
  });

  it.each([
    ["B2:A1", "range 起止颠倒:B2:A1"],
    ["A2:B1", "range 起止颠倒:A2:B1"],
    ["A1", "range 格式错(应为 A1:C10):A1"],
    ["A0:B2", "range 格式错(应为 A1:C10):A0:B2"],
    ["1A:2B", "range 格式错(应为 A1:C10):1A:2B"],
    ["A1:B2:C3", "range 格式错(应为 A1:C10):A1:B2:C3"],
    ["A1-B2", "range 格式错(应为 A1:C10):A1-B2"],
    ["Sheet1!A1:B2", "range 格式错(应为 A1:C10):Sheet1!A1:B2"],
    ["$A$1:B2", "range 格式错(应为 A1:C10):$A$1:B2"],
    ["A1:XFE2", "range 格式错(应为 A1:C10):A1:XFE2"],
    ["A1:B1048577", "range 格式错(应为 A1:C10):A1:B1048577"],
    ["", "range 格式错(应为 A1:C10):"],
  ])("%s fails: %s", (given, message) => {
    expect(() => parseRange(given)).toThrow(message);
  });

  it("the used range of an empty sheet is A1:A1", () => {
    expect(usedRangeText({ valueColumns: 0, sheetColumns: 0, lastContentRow: 0 })).toBe("A1:A1");
    expect(usedRangeText({ valueColumns: 0, sheetColumns: 4, lastContentRow: 0 })).toBe("A1:D1");
    expect(usedRangeText({ valueColumns: 3, sheetColumns: 9, lastContentRow: 12 })).toBe("A1:C12");
  });
});

describe("file names", () => {
  it.each([
    [workbookFileName, "月考:成绩", "月考_成绩.xlsx"],
    [workbookFileName, "结果", "结果.xlsx"],
    [workbookFileName, "结果.XLSX", "结果.XLSX"],
    [workbookFileName, 'a<b>c"d|e?f*g\\h/i\u0001', "a_b_c_d_e_f_g_h_i_.xlsx"],
    [deckFileName, "Q3 复盘: 增长/风险", "Q3_复盘_增长风险.pptx"],
    [deckFileName, "  ::  ", "presentation.pptx"],
    [deckFileName, "长".repeat(100), `${"长".repeat(80)}.pptx`],
    [animationFileName, "冒泡 排序", "冒泡_排序.html"],
    [animationFileName, "?*", "animation.html"],
    [animationFileName, "x".repeat(50), `${"x".repeat(40)}.html`],
  ])("%o(%s) → %s", (fn, given, name) => {
    expect(fn(given)).toBe(name);
  });
});

describe("cell values", () => {
  const display = () => "shown";
  it.each([
    [null, null],
    ["text", "text"],
    [0, 0],
    [false, false],
    [new Date(Date.UTC(2024, 0, 2, 3, 4, 5)), "2024-01-02T03:04:05.000Z"],
    [{ formula: "A1+1", result: 7 }, 7],
    [{ formula: "A1", result: "" }, null],
    [{ formula: "A1" }, null],
    [{ sharedFormula: "B2", result: new Date(Date.UTC(2020, 5, 1)) }, "2020-06-01T00:00:00.000Z"],
    [{ formula: "1/0", result: { error: "#DIV/0!" } }, "#ERROR:#DIV/0!"],
    [{ error: "#N/A" }, "#ERROR:#N/A"],
    [{ richText: [{ text: "红" }, { text: "字" }] }, "红字"],
    [{ text: "官网", hyperlink: "https://example.com" }, "官网"],
    [{ text: { richText: [{ text: "富" }, { text: "链接" }] }, hyperlink: "https://example.com" }, "富链接"],
    [{ something: 1 }, "shown"],
  ])("%o → %o", (value, json) => {
    expect(jsonCellValue(value as never, display)).toEqual(json);
  });

  it.each([
    ["#FF0000", "FFFF0000"],
    ["00ff7f", "FF00FF7F"],
    ["80FF0000", "80FF0000"],
    ["", ""],
  ])("fill colour %s → %s", (given, argb) => {
    expect(argbOf(given)).toBe(argb);
  });
});

describe("slide geometry", () => {
  const theme = THEMES.academic_blue;
  const texts = (shapes: Shape[]) => shapes.filter((s) => s.kind === "text");
  const bulletsOf = (n: number) => Array.from({ length: n }, (_, i) => `要点 ${i + 1}`);

  it.each([
    [10, 0.575],
    [3, 0.7],
    [0, 0.7],
  ])("title_bullets with %i bullets uses rows of %f in", (n, row) => {
    const shapes = slideShapes(normalizeSlide({ layout: "title_bullets", title: "标题", bullets: bulletsOf(n) }), theme, null);
    const lines = texts(shapes).slice(1);
    expect(lines).toHaveLength(n);
    lines.forEach((line, i) => {
      expect(line.h).toBeCloseTo(row, 6);
      expect(line.y).toBeCloseTo(1.25 + i * row, 6);
      expect(line.x).toBe(0.55);
    });
    // The header band: a rectangle and the title over it.
    expect(shapes[0]).toMatchObject({ kind: "rect", x: 0, y: 0, w: 13.333, h: 1.1, fill: "1B3A6B" });
    expect(shapes[1]).toMatchObject({ kind: "text", x: 0.45, y: 0, h: 1.1, size: 28, valign: "middle" });
  });

  it("bullet lines are the marker in accent and bold, then the item in body text", () => {
    const [, , line] = slideShapes(normalizeSlide({ layout: "title_bullets", bullets: ["  一  ", "", " "] }), theme, null);
    expect(line).toMatchObject({
      runs: [
        { text: "•  ", color: "0969DA", bold: true },
        { text: "一", color: "1F2328" },
      ],
      size: 20,
      spaceAfter: 4,
    });
  });

  it.each([
    [undefined, 3],
    ["副标题", 2.4],
  ])("section_header with subtitle %s puts the title at y %f", (subtitle, y) => {
    const shapes = slideShapes(normalizeSlide({ layout: "section_header", title: "第一章", subtitle }), theme, null);
    const [title, sub] = texts(shapes);
    expect(title).toMatchObject({ x: 1, y, w: 11.333, h: 1.5, size: 48, align: "center" });
    if (subtitle) expect(sub).toMatchObject({ x: 1.5, y: y + 1.6, size: 24, runs: [{ text: subtitle, color: "93C5FD" }] });
    else expect(sub).toBeUndefined();
  });

  it("two_column places the divider and both columns", () => {
    const shapes = slideShapes(
      normalizeSlide({ layout: "two_column", left_label: "优点", left_bullets: ["快", "省"], right_bullets: ["贵"] }),
      theme,
      null,
    );
    const c = (13.333 - 0.9) / 2;
    const d = 0.45 + c + 0.1;
    const divider = shapes.find((s) => s.kind === "line")!;
    expect(divider).toMatchObject({ y: 1.35, h: 5.65, dash: true, color: "0969DA", width: 1 });
    expect(divider.x).toBeCloseTo(d, 6);
    const [, label, left1, left2, right1] = texts(shapes);
    expect(label).toMatchObject({ x: 0.45, y: 1.25, h: 0.55, size: 20 });
    expect(label!.w).toBeCloseTo(c, 6);
    // Below a label the items start 0.6 lower; without one at the column top.
    expect(left1).toMatchObject({ x: 0.45, y: 1.85, h: 0.65, size: 18 });
    expect(left2!.y).toBeCloseTo(2.5, 6);
    expect(right1!.x).toBeCloseTo(d + 0.2, 6);
    expect(right1).toMatchObject({ y: 1.25, runs: [{ text: "▸ " }, { text: "贵" }] });
  });

  it("a missing image draws the placeholder: dashed beside text, solid when full", () => {
    const withText = slideShapes(normalizeSlide({ layout: "image_with_text", image: "x.png", image_position: "right" }), theme, null);
    expect(withText.find((s) => s.kind === "rect" && s.y === 1.3)).toMatchObject({
      x: 7,
      w: 6,
      h: 5.7,
      fill: "0969DA",
      transparency: 87,
      line: { color: "0969DA", width: 1, dash: true },
    });
    expect(texts(withText).find((t) => t.runs[0]!.text === IMAGE_MISSING_TEXT)).toMatchObject({ font: null, size: 14, runs: [{ color: "656D76" }] });
    const full = slideShapes(normalizeSlide({ layout: "image_full", caption: "图注" }), theme, null);
    expect(full[0]).toMatchObject({ kind: "rect", x: 0.45, y: 0.1, h: 7.5 - 0.1 - 0.55, line: { dash: false } });
    expect(texts(full)).toHaveLength(1);
    const shown = slideShapes(normalizeSlide({ layout: "image_full", title: "全图" }), theme, "data:image/png;base64,AA==");
    expect(shown.find((s) => s.kind === "image")).toMatchObject({ y: 1.2, h: 7.5 - 1.2 - 0.15 });
  });

  it("a table of 20 rows is capped at 5.9 in, its rows sharing that height", () => {
    const rows = Array.from({ length: 20 }, (_, i) => [`${i}`, "x"]);
    const table = slideShapes(normalizeSlide({ layout: "table", table_headers: ["序号", "内容"], table_rows: rows }), theme, null).find(
      (s) => s.kind === "table",
    )!;
    expect(table.h).toBe(5.9);
    expect(table.rowH).toBeCloseTo(5.9 / 21, 9);
    expect(table.rows).toHaveLength(21);
    expect(table.rows[0]![0]).toMatchObject({ bold: true, size: 16, fill: "1B3A6B" });
    expect(table.rows.slice(1, 5).map((r) => r[0]!.fill)).toEqual(["FFFFFF", "EFF6FF", "FFFFFF", "EFF6FF"]);
    const small = slideShapes(normalizeSlide({ layout: "table", table_headers: ["a"], table_rows: [["1", "extra"], []] }), theme, null).find(
      (s) => s.kind === "table",
    )!;
    expect(small.h).toBeCloseTo(3.5 * 0.55, 9);
    expect(small.rows.map((r) => r.map((c) => c.text))).toEqual([["a"], ["1"], [""]]);
    expect(slideShapes(normalizeSlide({ layout: "table", table_rows: rows }), theme, null).some((s) => s.kind === "table")).toBe(false);
  });

  it("a chart without numeric values shows the no-data text", () => {
    const shapes = slideShapes(normalizeSlide({ layout: "chart", chart_labels: ["一", "二"], chart_values: ["1", null] }), theme, null);
    expect(shapes.some((s) => s.kind === "chart")).toBe(false);
    expect(texts(shapes).at(-1)).toMatchObject({ runs: [{ text: NO_CHART_DATA_TEXT }], x: 1, y: 3, font: null });
    const pie = slideShapes(
      normalizeSlide({ layout: "chart", chart_type: "pie", chart_labels: ["一", " ", "二", "三"], chart_values: [3, 4] }),
      theme,
      null,
    ).find((s) => s.kind === "chart")!;
    expect(pie).toMatchObject({ labels: ["一", "二"], values: [3, 4], seriesName: "数据", showValue: false });
    expect(pie.colors).toEqual(["0969DA", "1B3A6B", "4CAF50", "FF9800", "9C27B0"]);
  });

  it.each(Object.entries(THEMES))("every chart colour of %s stands out from its background", (_name, t) => {
    const colors = chartColors(t);
    expect(colors).toHaveLength(5);
    expect(new Set(colors).size).toBe(5);
    for (const c of colors) expect(contrastRatio(c, t.bodyBg), c).toBeGreaterThanOrEqual(CHART_MIN_CONTRAST);
  });

  it("the dark theme's second bar is no longer its header fill on its body background", () => {
    expect(contrastRatio(THEMES.modern_dark.headerFill, THEMES.modern_dark.bodyBg)).toBeLessThan(1.5);
    expect(chartColors(THEMES.modern_dark)).toEqual(["06B6D4", "67E8F9", "4CAF50", "FF9800", "9C27B0"]);
    // The light themes keep the colours as they were.
    expect(chartColors(THEMES.warm_teaching)).toEqual(["D97706", "7C2D12", "4CAF50", "FF9800", "9C27B0"]);
  });

  it("chart labels given as numbers are their text", () => {
    const slide = normalizeSlide({ layout: "chart", chart_labels: [2023, "2024", " "], chart_values: [1, "x", 2] });
    expect([slide.chartLabels, slide.chartValues]).toEqual([["2023", "2024"], [1, 2]]);
  });

  it.each([
    ["sunset", "academic_blue"],
    [undefined, "academic_blue"],
    ["modern_dark", "modern_dark"],
  ])("theme %s → %s", (given, name) => {
    expect(themeName(given)).toBe(name);
  });
});

describe("animation script", () => {
  const requested = { topic: "冒泡排序", bilingual: false };
  const scenes = (durations: unknown[]) => ({ scenes: durations.map((d, i) => ({ title: `s${i}`, durationSec: d })) });

  it("durations are whole seconds from 2 to 15, 4 when missing", () => {
    const script = parseScript(JSON.stringify(scenes([1, 20, undefined, 6.9])), requested);
    expect(script.scenes.map((s) => s.durationSec)).toEqual([2, 15, 4, 6]);
    expect(script.totalDurationSec).toBe(27);
    expect(script.topic).toBe("冒泡排序");
  });

  it.each([
    ["a fenced json block", '好的:\n```json\n{"topic":"排序","totalDurationSec":30,"scenes":[{"title":"一"}]}\n```\n以上。', "排序", 30],
    ["braces inside strings", '前言 {"scenes":[{"title":"{难}","narration":"a \\"}\\" b"}],"totalDurationSec":0} 后记 }', "冒泡排序", 4],
    ["a bare object after text", '剧本如下 {"topic":"  ","scenes":[{"durationSec":3}, "skip", 5]}', "冒泡排序", 3],
  ])("parses %s", (_name, answer, topic, total) => {
    const script = parseScript(answer, requested);
    expect(script.topic).toBe(topic);
    expect(script.totalDurationSec).toBe(total);
  });

  it("keeps titles, English narration and the positions of the model's list", () => {
    const script = parseScript(
      JSON.stringify({ scenes: ["x", { narration: " 看 ", narrationEn: " look ", visualHint: "蓝块" }, { narrationEn: "  " }] }),
      { topic: "t", style: "cinematic", bilingual: true },
    );
    expect(script.scenes).toEqual([
      { index: 1, title: "场景 2", narration: "看", narrationEn: "look", visualHint: "蓝块", durationSec: 4 },
      { index: 2, title: "场景 3", narration: "", visualHint: "", durationSec: 4 },
    ]);
    expect(script).toMatchObject({ style: "cinematic", bilingual: true });
  });

  it.each([
    ["no JSON", "我不知道", "剧本响应中未找到合法 JSON 对象"],
    ["a top-level list", '[{"scenes":[]}]', "剧本无 scenes 列表"],
    ["only a list", "[1, 2]", "剧本响应中未找到合法 JSON 对象"],
    ["an unclosed object", '{"scenes": [', "剧本响应中未找到合法 JSON 对象"],
    ["bad JSON", "{scenes: 1}", "剧本响应中未找到合法 JSON 对象"],
    ["no scenes", '{"topic":"x"}', "剧本无 scenes 列表"],
    ["empty scenes", '{"scenes":[]}', "剧本无 scenes 列表"],
    ["no object scene", '{"scenes":[1,"a",null]}', "剧本场景全部解析失败"],
  ])("refuses %s", (_name, answer, message) => {
    expect(() => parseScript(answer, requested)).toThrow(message);
  });

  it("the director's script lists scenes with their running times", () => {
    const script = parseScript(
      JSON.stringify({ scenes: [{ title: "引入", narration: "旁白一", narrationEn: "one", visualHint: "淡入", durationSec: 5 }, { title: "结论", durationSec: 6 }] }),
      { topic: "光的折射", style: "educational", bilingual: true },
    );
    const text = directorUserMessage(script);
    expect(text.split("\n").slice(0, 6)).toEqual(["# 动画剧本", "主题:光的折射", "总时长:11 秒", "风格:educational", "双语 caption:是(中英双行)", "场景数:2"]);
    expect(text).toContain("## 场景 1(0s → 5s · 5s):引入\n  · 旁白:旁白一\n  · Narration (EN):one\n  · 视觉提示:淡入\n");
    expect(text).toContain("## 场景 2(5s → 11s · 6s):结论");
  });

  it.each([
    ["```html\n<!DOCTYPE html><html><body>x</body></html>\n```", "<!DOCTYPE html><html><body>x</body></html>"],
    ["```HTML\n<body>y</body>\n```", "<body>y</body>"],
    ["```\n<html></html>```", "<html></html>"],
    ["  <HTML><BODY>z</BODY></HTML>  ", "<HTML><BODY>z</BODY></HTML>"],
  ])("director answer %j is taken as HTML", (answer, html) => {
    expect(directorHtml(answer)).toBe(html);
  });

  it.each(["```html\n<div>only a div</div>\n```", "抱歉,我无法完成。"])("director answer %j is refused", (answer) => {
    expect(() => directorHtml(answer)).toThrow("动画 HTML 生成失败:导演输出不像合法 HTML。");
  });
});

describe("generate_animation stages", () => {
  function provider(answers: (StreamChunk[] | Error)[]): AiProvider & { requests: AiStreamRequest[] } {
    const requests: AiStreamRequest[] = [];
    return {
      requests,
      async *stream(request) {
        requests.push(request);
        const next = answers.shift();
        if (next instanceof Error) throw next;
        for (const chunk of next ?? []) yield await Promise.resolve(chunk);
      },
    };
  }
  const unusedLocator = { ensureWorkdir: () => Promise.reject(new Error("no workdir")) } as never;
  const store = { insertItem: () => Promise.resolve({ id: "x" }) };
  const text = (t: string): StreamChunk => ({ kind: "text", text: t });

  it.each<[string, StreamChunk[][], string]>([
    ["an error chunk", [[text("一半"), { kind: "error", code: "overloaded", message: "忙" }]], "剧本生成失败:overloaded: 忙。请简化主题或重试。"],
    ["an empty answer", [[text("  ")]], "剧本生成失败:LLM 返回空结果。请简化主题或重试。"],
    ["a writer answer without JSON", [[text("好的")]], "剧本生成失败:剧本响应中未找到合法 JSON 对象。请简化主题或重试。"],
    [
      "a director error",
      [[text('{"scenes":[{"title":"a"}]}')], [{ kind: "error", code: "bad_request", message: "太长" }]],
      "动画 HTML 生成失败:bad_request: 太长。剧本已生成但渲染失败。",
    ],
    ["a director answer that is no HTML", [[text('{"scenes":[{"title":"a"}]}')], [text("<div/>")]], "动画 HTML 生成失败:导演输出不像合法 HTML。"],
  ])("%s fails the call", async (_name, answers, message) => {
    const p = provider(answers);
    const tool = createGenerateAnimationTool({ provider: p, locator: unusedLocator, store });
    const events = await collect(tool.call({ topic: "排序" }, toolContext()));
    expect(events.at(-1)).toEqual({ type: "final", content: message, isError: true });
  });

  it("the stages ask the fixed model with their ids, temperatures and prompts", async () => {
    const p = provider([[text('{"scenes":[{"title":"a"}]}')], [text("<p/>")]]);
    const tool = createGenerateAnimationTool({ provider: p, locator: unusedLocator, store, now: () => 42 });
    await collect(tool.call({ topic: "勾股定理", bilingual: true }, toolContext()));
    expect(p.requests.map((r) => [r.modelId, r.messages[0]!.id, r.temperature, r.systemPrompt!.split("\n")[0]])).toEqual([
      ["deepseek-v4-flash", "anim_plan_42", 0.4, "你是一个概念可视化动画编剧。"],
      ["deepseek-v4-flash", "anim_exec_42", 0.5, "你是一个 HTML/CSS/JS 动画导演。"],
    ]);
    expect(p.requests[0]!.messages[0]!.content).toContain("期望总时长:约 35 秒(你可微调)\n风格:minimal\n双语:是");
    expect(p.requests[0]!.systemPrompt).toContain("为每个场景同时给出 narrationEn(简洁英文版)");
  });
});
