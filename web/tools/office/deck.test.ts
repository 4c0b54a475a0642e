// Decks built by the .pptx component and read back as the zip they are: the
// master, the header band and bottom bar in EMU, notes, charts, placeholders.
// Each deck is also converted by the office suite (one PDF page per slide) and
// its pages are rendered to PNG under e2e/artifacts for a person to look at.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import JSZip from "jszip";
import { beforeAll, describe, expect, it } from "vitest";
import { normalizeSlide, type SlideSpec, type ThemeName } from "./deck_geometry";
import { buildDeck } from "./generate_pptx";

const EMU = 914_400;
const emu = (inches: number) => Math.round(inches * EMU);
const ARTIFACTS = fileURLToPath(new URL("../../e2e/artifacts/", import.meta.url));
const SOFFICE = ["/usr/bin/soffice", "/usr/bin/libreoffice"].find((p) => existsSync(p));
// A 4×3 PNG in four colours, so the picture is visibly there in the rendering.
const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAHklEQVR4nGPgzLwlbZXtsz7g/wwGBjgLKMoAZwFFAR3/Dstb4YwoAAAAAElFTkSuQmCC";

const NOTES = "这一页是开场。我们先用一分钟回顾上次课的内容，再看今天要解决的三个问题，最后留五分钟给大家提问和讨论，请大家准备好笔记本。";

const SHOWCASE: Record<string, unknown>[] = [
  { layout: "section_header", title: "第三季度复盘", subtitle: "增长与风险", notes: NOTES },
  { layout: "title_bullets", title: "本季要点", bullets: ["营收同比增长 18%", "新客占比首次过半", "华东渠道贡献最大", "退款率降到 2.1%"], notes: NOTES },
  {
    layout: "two_column",
    title: "方案对比",
    left_label: "方案 A",
    left_bullets: ["上线快", "成本低", "维护简单"],
    right_label: "方案 B",
    right_bullets: ["扩展性好", "体验更佳"],
  },
  { layout: "image_with_text", title: "现场照片", image: "photo.png", bullets: ["活动覆盖 12 所学校", "参与学生 3000 人"] },
  { layout: "image_with_text", title: "缺图的一页", image: "missing.png", image_position: "right", bullets: ["图片找不到时显示占位"] },
  { layout: "image_full", title: "全景", image: "photo.png", caption: "图 1 活动现场" },
  { layout: "quote", quote_text: "学而不思则罔，思而不学则殆。", attribution: "孔子" },
  {
    layout: "table",
    title: "各区数据",
    table_headers: ["区域", "营收(万)", "增长"],
    table_rows: [
      ["华东", "1200", "22%"],
      ["华南", "860", "15%"],
      ["华北", "640", "9%"],
      ["西部", "310", "31%"],
    ],
  },
  { layout: "chart", title: "月度营收", chart_type: "bar", chart_labels: ["7月", "8月", "9月"], chart_values: [320, 410, 388], chart_series_name: "营收" },
  { layout: "chart", title: "渠道占比", chart_type: "doughnut", chart_labels: ["线上", "门店", "代理"], chart_values: [55, 30, 15] },
  { layout: "chart", title: "没有数据的图表", chart_labels: ["一"], chart_values: [] },
];

async function deckOf(theme: ThemeName, raw: Record<string, unknown>[], signal = new AbortController().signal) {
  const slides: SlideSpec[] = raw.map(normalizeSlide);
  const bytes = await buildDeck({ title: "测试演示", author: "教研组", theme, slides }, (s) => Promise.resolve(s.image === "photo.png" ? PNG : null), signal);
  return { bytes, zip: await JSZip.loadAsync(bytes) };
}

async function text(zip: JSZip, name: string): Promise<string> {
  const file = zip.file(name);
  if (!file) throw new Error(`missing ${name}`);
  return file.async("string");
}

function slideFiles(zip: JSZip): string[] {
  return Object.keys(zip.files)
    .filter((n) => /^ppt\/slides\/slide\d+\.xml$/.test(n))
    .sort((a, b) => Number(/(\d+)\.xml/.exec(a)![1]) - Number(/(\d+)\.xml/.exec(b)![1]));
}

/**
 * Converts the decks to PDF with one start of the office suite (its start, not the
 * conversion, is most of the time) and renders every page to PNG; answers each deck's page count.
 */
function renderDecks(decks: { name: string; bytes: Uint8Array }[]): Map<string, number> {
  const dir = mkdtempSync(join(tmpdir(), "deck-"));
  const profile = join(dir, "profile");
  try {
    const files = decks.map(({ name, bytes }) => {
      const pptx = join(dir, `${name}.pptx`);
      writeFileSync(pptx, bytes);
      return pptx;
    });
    execFileSync(SOFFICE!, [`-env:UserInstallation=file://${profile}`, "--headless", "--convert-to", "pdf", "--outdir", dir, ...files], {
      stdio: "pipe",
      timeout: 240_000,
    });
    mkdirSync(ARTIFACTS, { recursive: true });
    const pages = new Map<string, number>();
    for (const { name } of decks) {
      const pdf = join(dir, `${name}.pdf`);
      const info = execFileSync("pdfinfo", [pdf], { encoding: "utf8" });
      pages.set(name, Number(/Pages:\s+(\d+)/.exec(info)![1]));
      for (const old of readdirSync(ARTIFACTS).filter((f) => f.startsWith(`${name}-`))) rmSync(join(ARTIFACTS, old));
      execFileSync("pdftoppm", ["-png", "-r", "60", pdf, join(ARTIFACTS, name)], { stdio: "pipe" });
    }
    return pages;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe("decks read back", () => {
  it("carries the master, the band and bar, notes, charts and the placeholders", { timeout: 60_000 }, async () => {
    const { zip } = await deckOf("academic_blue", SHOWCASE);
    const slides = slideFiles(zip);
    expect(slides).toHaveLength(SHOWCASE.length);

    const layouts = await Promise.all(
      Object.keys(zip.files)
        .filter((n) => /^ppt\/slideLayouts\/slideLayout\d+\.xml$/.test(n))
        .map((n) => text(zip, n)),
    );
    const master = layouts.find((xml) => xml.includes('name="YQ_ACADEMIC_BLUE"'));
    expect(master).toBeDefined();
    // The bottom bar in accent, without outline, and the background.
    expect(master).toContain(`<a:off x="0" y="${emu(7.42)}"/><a:ext cx="${emu(13.333)}" cy="${emu(0.08)}"/>`);
    expect(master).toContain('<a:srgbClr val="0969DA"');
    expect(master).toContain('<a:srgbClr val="FFFFFF"');

    // Every slide is on the master; the header band spans the width, 1.1 in high.
    const rels = await Promise.all(slides.map((s) => text(zip, s.replace("slides/", "slides/_rels/").replace(".xml", ".xml.rels"))));
    for (const rel of rels) expect(rel).toMatch(/slideLayouts\/slideLayout\d+\.xml/);
    const second = await text(zip, slides[1]!);
    expect(second).toContain(`<a:off x="0" y="0"/><a:ext cx="${emu(13.333)}" cy="${emu(1.1)}"/>`);
    expect(second).toContain('<a:srgbClr val="1B3A6B"');
    expect(second).toContain("营收同比增长 18%");
    expect(second).toContain('typeface="Microsoft YaHei"');

    // Speaker notes of the slides that have them.
    const notes = await Promise.all(
      Object.keys(zip.files)
        .filter((n) => /^ppt\/notesSlides\/notesSlide\d+\.xml$/.test(n))
        .map((n) => text(zip, n)),
    );
    expect(notes.filter((xml) => xml.includes(NOTES))).toHaveLength(2);

    // The placeholder of the missing image: a dashed outline and the text.
    const missing = await text(zip, slides[4]!);
    expect(missing).toContain("（图片未找到）");
    expect(missing).toContain('<a:prstDash val="dash"/>');
    expect(missing).toMatch(/<a:srgbClr val="0969DA"><a:alpha val="13000"\/>/);
    expect(Object.keys(zip.files).some((n) => n.startsWith("ppt/media/"))).toBe(true);

    // Two native charts (bar and doughnut) and the no-data text.
    const charts = await Promise.all(
      Object.keys(zip.files)
        .filter((n) => /^ppt\/charts\/chart\d+\.xml$/.test(n))
        .map((n) => text(zip, n)),
    );
    expect(charts.some((xml) => xml.includes("<c:barChart>"))).toBe(true);
    expect(charts.some((xml) => xml.includes("<c:doughnutChart>"))).toBe(true);
    expect(charts).toHaveLength(2);
    expect(await text(zip, slides[10]!)).toContain("（无图表数据）");

    const props = await text(zip, "docProps/core.xml");
    expect(props).toContain("教研组");
    expect(props).toContain("测试演示");
  });

  it("stops with 已取消 once the turn is cancelled", { timeout: 60_000 }, async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(deckOf("academic_blue", SHOWCASE, controller.signal)).rejects.toThrow("已取消");
  });
});

describe.skipIf(!SOFFICE)("decks in the office suite", () => {
  const THEMES: ThemeName[] = ["academic_blue", "warm_teaching", "modern_dark"];
  const slideCounts = new Map<ThemeName, number>();
  let pageCounts = new Map<string, number>();
  beforeAll(async () => {
    const decks: { name: string; bytes: Uint8Array }[] = [];
    for (const theme of THEMES) {
      const { bytes, zip } = await deckOf(theme, SHOWCASE);
      slideCounts.set(theme, slideFiles(zip).length);
      decks.push({ name: `deck-${theme}`, bytes });
    }
    pageCounts = renderDecks(decks);
  }, 300_000);

  it.each(THEMES)("%s converts to one page per slide", (theme) => {
    expect(`${theme}:${slideCounts.get(theme)}`).toBe(`${theme}:${SHOWCASE.length}`);
    expect(pageCounts.get(`deck-${theme}`)).toBe(SHOWCASE.length);
  });
});
