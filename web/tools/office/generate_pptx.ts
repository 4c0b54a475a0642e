// `generate_pptx`: a slide deck laid out from a structured description, written
// by the .pptx component in the page and registered as an output.
import { z } from "zod";
import type { Tool, ToolContext, ToolEvent } from "../../engine/tool";
import { errorMessage } from "../../shell/api/errors";
import { grantFolderScope, type WorkdirLocator } from "../../engine/workdir";
import { writeIntoWorkdir, type WorkdirFiles } from "../../engine/workdir_files";
import { path } from "../../platform";
import { bytesToBase64 } from "../../platform/base64";
import { registerOutput, type OutputItemStore } from "../web/outputs";
import { ABSOLUTE_PATH, deckFileName } from "./a1";
import {
  CHART_TYPES,
  LAYOUTS,
  NUMBER_FONT,
  SLIDE_W,
  TEXT_FONT,
  THEME_NAMES,
  THEMES,
  masterName,
  normalizeSlide,
  slideShapes,
  themeName,
  type Shape,
  type SlideSpec,
  type ThemeName,
} from "./deck_geometry";
import { libraryFile, libraryName, readWorkingFile, type BlobLookup, type LibraryLookup, type WorkbookFile } from "./workbook";

export const PPTX_MIME = "application/vnd.openxmlformats-officedocument.presentationml.presentation";

const DESCRIPTION = [
  "Generates a .pptx slide deck in the frontend, no Python sidecar needed, and saves it to the conversation working directory.",
  "",
  "Themes (`theme`):",
  '- "academic_blue" (default): deep-blue header, white body — academic, teaching, business.',
  '- "warm_teaching": warm palette — education, lifestyle.',
  '- "modern_dark": dark tech look — product, engineering.',
  "",
  "Layouts (`slides[].layout`) and their fields:",
  "- title_bullets: title, bullets",
  "- section_header: title, subtitle",
  "- two_column: title, left_label, right_label, left_bullets, right_bullets",
  '- image_with_text: title, image, image_position ("left" | "right"), bullets',
  "- image_full: title (optional), image, caption",
  "- quote: quote_text, attribution",
  "- table: title, table_headers, table_rows",
  '- chart: title, chart_type ("bar" | "pie" | "line" | "doughnut"), chart_labels, chart_values, chart_series_name',
  "",
  '`image` takes a bare file name in the conversation working directory (e.g. "cover.png") or "library/xxx.png" for a picture of the knowledge library (by its exact name).',
  "For a brand template, call py__pptx_apply_template on the generated file afterwards.",
  "",
  "To avoid AI-generated feel:",
  "- use at least 3 different layouts for decks of 5 or more slides;",
  "- ≤ 5 bullets per slide, each bullet ≤ 25 chars;",
  "- give every slide speaker `notes`: a complete spoken script, ≥ 80 chars.",
  "",
  "## When NOT to use",
  "- To change an existing .pptx: use py__pptx_modify.",
  "- To read a .pptx: use py__pptx_get_outline.",
  "- When the user did not ask for a deck.",
  "- For a single image or chart: use generate_image or py__data_plot.",
].join("\n");

const tableCell = z.union([z.string(), z.number(), z.boolean(), z.null()]);

const slideSchema = z.strictObject({
  layout: z.enum(LAYOUTS),
  title: z.string().optional(),
  subtitle: z.string().optional().describe("section_header 用"),
  bullets: z.array(z.string()).optional().describe("title_bullets 用，≤5 条"),
  left_label: z.string().optional(),
  right_label: z.string().optional(),
  left_bullets: z.array(z.string()).optional(),
  right_bullets: z.array(z.string()).optional(),
  image: z.string().optional().describe("工作空间路径：裸文件名.png（对话工作目录）或 library/xxx.png（资料库）"),
  image_position: z.enum(["left", "right"]).optional(),
  caption: z.string().optional(),
  quote_text: z.string().optional(),
  attribution: z.string().optional(),
  // Numbers, flags and empty cells are written as text.
  table_headers: z.array(tableCell).optional(),
  table_rows: z.array(z.array(tableCell)).optional(),
  chart_type: z.enum(CHART_TYPES).optional().catch(undefined).describe("默认 bar"),
  chart_series_name: z.string().optional(),
  chart_labels: z.array(z.union([z.string(), z.number()])).optional(),
  // A point whose value is not a number is left out of the chart.
  chart_values: z.array(z.union([z.number(), z.string(), z.boolean(), z.null()])).optional(),
  notes: z.string().optional().describe("讲课口语稿，≥80 字"),
});

const inputSchema = z.strictObject({
  title: z.string().describe("演示文稿标题（同时作为 .pptx 文件名）"),
  author: z.string().optional(),
  // An unknown theme falls back to the default rather than failing the deck.
  theme: z.enum(THEME_NAMES).optional().catch(undefined).describe("主题，默认 academic_blue"),
  slides: z.array(slideSchema).min(1),
});

type PptxModule = typeof import("pptxgenjs");
let pptxModule: Promise<PptxModule["default"]> | null = null;

/** The .pptx component; its own chunk, loaded by the first deck. */
export function loadPptx(): Promise<PptxModule["default"]> {
  pptxModule ??= import("pptxgenjs").then((mod) => {
    const ctor = (mod as { default: unknown }).default;
    // Under Node the CommonJS build may come wrapped once more.
    return ((ctor as { default?: unknown }).default ?? ctor) as PptxModule["default"];
  });
  pptxModule.catch(() => {
    pptxModule = null;
  });
  return pptxModule;
}

const IMAGE_TYPES: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
};

/** The media type of an image file by its extension; "image/png" for anything else. */
export function imageMediaType(file: string): string {
  const dot = file.lastIndexOf(".");
  return IMAGE_TYPES[dot < 0 ? "" : file.slice(dot + 1).toLowerCase()] ?? "image/png";
}

/** Where the deck finds "library/<name>" pictures. */
export interface DeckLibrary {
  library: LibraryLookup;
  blobs: BlobLookup;
}

/**
 * A slide's picture as a data URL; null when it has none or it cannot be read.
 * "library/<name>" is the knowledge library's item of that name, else that path of the
 * working directory.
 */
export async function loadSlideImage(files: WorkdirFiles, given: string, library?: DeckLibrary): Promise<string | null> {
  const trimmed = given.trim();
  if (trimmed === "") return null;
  try {
    let located: WorkbookFile | null = null;
    const name = libraryName(trimmed);
    if (ABSOLUTE_PATH.test(trimmed)) {
      await grantFolderScope(await path.dirname(trimmed)).catch(() => undefined);
      located = { file: trimmed };
    } else {
      const held = name !== null && library ? await libraryFile(library.library, library.blobs, name) : null;
      if (held !== null) {
        located = { file: held };
      } else {
        const inside = await files.resolve(trimmed);
        located = inside === null ? null : { file: inside, inWorkdir: true };
      }
    }
    if (!located) return null;
    const bytes = await readWorkingFile(files, located, trimmed);
    return `data:${imageMediaType(trimmed)};base64,${bytesToBase64(bytes)}`;
  } catch {
    return null;
  }
}

type Pres = InstanceType<PptxModule["default"]>;
type Slide = ReturnType<Pres["addSlide"]>;

function drawShape(pres: Pres, slide: Slide, shape: Shape): void {
  const box = { x: shape.x, y: shape.y, w: shape.w, h: shape.h };
  switch (shape.kind) {
    case "rect":
      slide.addShape(pres.ShapeType.rect, {
        ...box,
        fill: { color: shape.fill, ...(shape.transparency !== undefined ? { transparency: shape.transparency } : {}) },
        line: shape.line
          ? { color: shape.line.color, width: shape.line.width, dashType: shape.line.dash ? "dash" : "solid" }
          : { type: "none" },
      });
      return;
    case "line":
      slide.addShape(pres.ShapeType.line, {
        ...box,
        line: { color: shape.color, width: shape.width, dashType: shape.dash ? "dash" : "solid" },
      });
      return;
    case "text":
      slide.addText(
        shape.runs.map((run) => ({ text: run.text, options: { color: run.color, ...(run.bold ? { bold: true } : {}) } })),
        {
          ...box,
          fontSize: shape.size,
          ...(shape.font ? { fontFace: shape.font } : {}),
          ...(shape.italic ? { italic: true } : {}),
          align: shape.align,
          valign: shape.valign,
          ...(shape.spaceBefore !== undefined ? { paraSpaceBefore: shape.spaceBefore } : {}),
          ...(shape.spaceAfter !== undefined ? { paraSpaceAfter: shape.spaceAfter } : {}),
          color: shape.runs[shape.runs.length - 1]?.color,
        },
      );
      return;
    case "image":
      slide.addImage({ ...box, data: shape.data });
      return;
    case "table": {
      const border = { type: "solid" as const, pt: shape.border.pt, color: shape.border.color };
      slide.addTable(
        shape.rows.map((row) =>
          row.map((cell) => ({
            text: cell.text,
            options: {
              bold: cell.bold,
              fontSize: cell.size,
              color: cell.color,
              fill: { color: cell.fill },
              align: "center" as const,
              valign: "middle" as const,
              fontFace: TEXT_FONT,
              border: [border, border, border, border],
            },
          })),
        ),
        { x: shape.x, y: shape.y, w: shape.w, rowH: shape.rowH, fontFace: TEXT_FONT },
      );
      return;
    }
    case "chart":
      slide.addChart(pres.ChartType[shape.chartType], [{ name: shape.seriesName, labels: shape.labels, values: shape.values }], {
        ...box,
        chartColors: shape.colors,
        showLegend: false,
        showValue: shape.showValue,
        catAxisLabelFontSize: shape.axisFontSize,
        valAxisLabelFontSize: shape.axisFontSize,
        dataLabelFontSize: shape.valueFontSize,
        dataLabelColor: shape.valueColor,
        // Axis labels in the body colour, so they read on the dark theme too.
        catAxisLabelColor: shape.valueColor,
        valAxisLabelColor: shape.valueColor,
        catAxisLabelFontFace: TEXT_FONT,
        valAxisLabelFontFace: TEXT_FONT,
      });
      return;
  }
}

export interface DeckInput {
  title: string;
  author: string;
  theme: ThemeName;
  slides: SlideSpec[];
}

/**
 * The deck's bytes. `imageOf` answers a slide's picture (or null); the build
 * stops with "已取消" once `signal` aborts.
 */
export async function buildDeck(
  deck: DeckInput,
  imageOf: (slide: SlideSpec) => Promise<string | null>,
  signal: AbortSignal,
): Promise<Uint8Array> {
  const PptxGen = await loadPptx();
  const pres = new PptxGen();
  const theme = THEMES[deck.theme];
  pres.layout = "LAYOUT_WIDE";
  if (deck.author !== "") pres.author = deck.author;
  pres.title = deck.title;
  const master = masterName(deck.theme);
  pres.defineSlideMaster({
    title: master,
    background: { color: theme.bodyBg },
    objects: [{ rect: { x: 0, y: 7.42, w: SLIDE_W, h: 0.08, fill: { color: theme.accent }, line: { type: "none" } } }],
    slideNumber: { x: 12.633, y: 7.05, w: 0.6, h: 0.35, color: theme.muted, fontSize: 10, fontFace: NUMBER_FONT },
  });
  for (const spec of deck.slides) {
    if (signal.aborted) throw new Error("已取消");
    const slide = pres.addSlide({ masterName: master });
    const image = spec.layout === "image_with_text" || spec.layout === "image_full" ? await imageOf(spec) : null;
    for (const shape of slideShapes(spec, theme, image)) drawShape(pres, slide, shape);
    if (spec.notes !== "") slide.addNotes(spec.notes);
  }
  if (signal.aborted) throw new Error("已取消");
  const out = await pres.write({ outputType: "uint8array" });
  return out as Uint8Array;
}

export interface GeneratePptxOptions {
  locator: WorkdirLocator;
  store: OutputItemStore;
  /** The knowledge library, for "library/<name>" pictures. */
  library?: DeckLibrary;
}

const failure = (content: string): ToolEvent => ({ type: "final", content, isError: true });

export function createGeneratePptxTool(options: GeneratePptxOptions): Tool {
  return {
    name: "generate_pptx",
    description: DESCRIPTION,
    inputSchema,
    isConcurrencySafe: false,
    isDestructive: false,
    isDeferred: false,
    maxResultChars: 1000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions(input) {
      const title = typeof input.title === "string" ? input.title.trim() : "";
      if (title === "") return Promise.resolve({ allowed: false, denyReason: "title 不能为空" });
      if (!Array.isArray(input.slides) || input.slides.length === 0) {
        return Promise.resolve({ allowed: false, denyReason: "slides 至少要有 1 张" });
      }
      return Promise.resolve({ allowed: true });
    },
    async *call(input, ctx: ToolContext): AsyncGenerator<ToolEvent> {
      const title = typeof input.title === "string" ? input.title.trim() : "";
      const theme = themeName(input.theme);
      const slides = (Array.isArray(input.slides) ? input.slides : []).map((s) =>
        normalizeSlide(typeof s === "object" && s !== null ? (s as Record<string, unknown>) : {}),
      );
      yield { type: "progress", data: { phase: "build", slides: slides.length, theme } };
      let bytes: Uint8Array;
      try {
        bytes = await buildDeck(
          { title, author: typeof input.author === "string" ? input.author.trim() : "", theme, slides },
          (slide) => loadSlideImage(ctx.files, slide.image, options.library),
          ctx.signal,
        );
      } catch (err) {
        yield failure(`PPT 生成失败：${errorMessage(err)}`);
        return;
      }
      yield { type: "progress", data: { phase: "saving", size_bytes: bytes.length } };
      const fileName = deckFileName(title);
      try {
        const absPath = await writeIntoWorkdir(ctx.files, fileName, bytes);
        await registerOutput(options.store, ctx, { name: fileName, mimeType: PPTX_MIME, sizeBytes: bytes.length, absPath });
      } catch (err) {
        yield failure(`PPT 保存失败：${errorMessage(err)}`);
        return;
      }
      yield {
        type: "final",
        content: JSON.stringify({
          success: true,
          path: fileName,
          file_name: fileName,
          mime_type: PPTX_MIME,
          size_bytes: bytes.length,
          slides: slides.length,
          theme,
        }),
        isError: false,
      };
    },
  };
}
