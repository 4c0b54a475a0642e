// The deck's layouts as plain geometry: a slide record and a theme give the
// shapes of one slide in inches, which the writer then maps onto the .pptx
// component. Pure: no component, no host.

export const SLIDE_W = 13.333;
export const SLIDE_H = 7.5;
export const HEADER_H = 1.1;
export const TEXT_FONT = "Microsoft YaHei";
export const NUMBER_FONT = "Calibri";

export const THEME_NAMES = ["academic_blue", "warm_teaching", "modern_dark"] as const;
export type ThemeName = (typeof THEME_NAMES)[number];

export interface Theme {
  headerFill: string;
  headerText: string;
  bodyBg: string;
  bodyText: string;
  accent: string;
  muted: string;
  sectionBg: string;
  sectionText: string;
  sectionSub: string;
  tableHeaderFill: string;
  tableHeaderText: string;
  tableRowAlt: string;
  tableBorder: string;
}

export const THEMES: Record<ThemeName, Theme> = {
  academic_blue: {
    headerFill: "1B3A6B",
    headerText: "FFFFFF",
    bodyBg: "FFFFFF",
    bodyText: "1F2328",
    accent: "0969DA",
    muted: "656D76",
    sectionBg: "0D2547",
    sectionText: "FFFFFF",
    sectionSub: "93C5FD",
    tableHeaderFill: "1B3A6B",
    tableHeaderText: "FFFFFF",
    tableRowAlt: "EFF6FF",
    tableBorder: "BFDBFE",
  },
  warm_teaching: {
    headerFill: "7C2D12",
    headerText: "FFFFFF",
    bodyBg: "FFFDF7",
    bodyText: "1C1917",
    accent: "D97706",
    muted: "78716C",
    sectionBg: "7C2D12",
    sectionText: "FFFFFF",
    sectionSub: "FED7AA",
    tableHeaderFill: "D97706",
    tableHeaderText: "FFFFFF",
    tableRowAlt: "FEF3C7",
    tableBorder: "FDE68A",
  },
  modern_dark: {
    headerFill: "1E293B",
    headerText: "F1F5F9",
    bodyBg: "0F172A",
    bodyText: "CBD5E1",
    accent: "06B6D4",
    muted: "94A3B8",
    sectionBg: "020617",
    sectionText: "F1F5F9",
    sectionSub: "67E8F9",
    tableHeaderFill: "1E293B",
    tableHeaderText: "F1F5F9",
    tableRowAlt: "1E293B",
    tableBorder: "334155",
  },
};

/** The given theme when it is one of the three, else "academic_blue". */
export function themeName(given: unknown): ThemeName {
  return THEME_NAMES.includes(given as ThemeName) ? (given as ThemeName) : "academic_blue";
}

/** The slide master's name: "YQ_" and the theme name in capitals. */
export function masterName(theme: ThemeName): string {
  return `YQ_${theme.toUpperCase()}`;
}

export const LAYOUTS = [
  "title_bullets",
  "section_header",
  "two_column",
  "image_with_text",
  "image_full",
  "quote",
  "table",
  "chart",
] as const;
export type Layout = (typeof LAYOUTS)[number];

export const CHART_TYPES = ["bar", "pie", "line", "doughnut"] as const;
export type ChartType = (typeof CHART_TYPES)[number];

export interface SlideSpec {
  layout: Layout;
  title: string;
  subtitle: string;
  bullets: string[];
  leftLabel: string;
  rightLabel: string;
  leftBullets: string[];
  rightBullets: string[];
  image: string;
  imagePosition: "left" | "right";
  caption: string;
  quoteText: string;
  attribution: string;
  tableHeaders: string[];
  tableRows: string[][];
  chartType: ChartType;
  chartSeriesName: string;
  chartLabels: string[];
  chartValues: number[];
  notes: string;
}

function textOf(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function listOf(value: unknown): string[] {
  return Array.isArray(value) ? value.map(textOf).filter((s) => s !== "") : [];
}

function cellText(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return JSON.stringify(value);
}

/** Chart labels: the non-blank ones, a label given as a number by its text. */
function chartLabelsOf(value: unknown): string[] {
  return Array.isArray(value) ? value.map((v) => (typeof v === "number" ? String(v) : textOf(v))).filter((s) => s !== "") : [];
}

/** A slide record with its text fields trimmed and blank list entries dropped. */
export function normalizeSlide(raw: Record<string, unknown>): SlideSpec {
  const layout = LAYOUTS.includes(raw.layout as Layout) ? (raw.layout as Layout) : "title_bullets";
  const chartType = CHART_TYPES.includes(raw.chart_type as ChartType) ? (raw.chart_type as ChartType) : "bar";
  return {
    layout,
    title: textOf(raw.title),
    subtitle: textOf(raw.subtitle),
    bullets: listOf(raw.bullets),
    leftLabel: textOf(raw.left_label),
    rightLabel: textOf(raw.right_label),
    leftBullets: listOf(raw.left_bullets),
    rightBullets: listOf(raw.right_bullets),
    image: textOf(raw.image),
    imagePosition: raw.image_position === "right" ? "right" : "left",
    caption: textOf(raw.caption),
    quoteText: textOf(raw.quote_text),
    attribution: textOf(raw.attribution),
    tableHeaders: Array.isArray(raw.table_headers) ? raw.table_headers.map(cellText) : [],
    tableRows: Array.isArray(raw.table_rows) ? raw.table_rows.map((row) => (Array.isArray(row) ? row.map(cellText) : [])) : [],
    chartType,
    chartSeriesName: textOf(raw.chart_series_name),
    chartLabels: chartLabelsOf(raw.chart_labels),
    chartValues: Array.isArray(raw.chart_values)
      ? raw.chart_values.filter((v): v is number => typeof v === "number" && Number.isFinite(v))
      : [],
    notes: textOf(raw.notes),
  };
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Run {
  text: string;
  color: string;
  bold?: boolean;
}

export type Shape =
  | (Box & {
      kind: "rect";
      fill: string;
      /** Percent; 87 stands for an eight-digit colour ending in "22" (about 13 % opacity). */
      transparency?: number;
      line?: { color: string; width: number; dash: boolean };
    })
  | (Box & { kind: "line"; color: string; width: number; dash: boolean })
  | (Box & {
      kind: "text";
      runs: Run[];
      size: number;
      align: "left" | "center" | "right";
      valign: "top" | "middle" | "bottom";
      /** null: the writer's default font. */
      font: string | null;
      bold?: boolean;
      italic?: boolean;
      spaceBefore?: number;
      spaceAfter?: number;
    })
  | (Box & { kind: "image"; data: string })
  | (Box & { kind: "table"; rowH: number; border: { color: string; pt: number }; rows: TableCell[][] })
  | (Box & {
      kind: "chart";
      chartType: ChartType;
      seriesName: string;
      labels: string[];
      values: number[];
      colors: string[];
      showValue: boolean;
      axisFontSize: number;
      valueFontSize: number;
      valueColor: string;
    });

export interface TableCell {
  text: string;
  bold: boolean;
  size: number;
  color: string;
  fill: string;
}

/** The placeholder fill is the accent with alpha 0x22 of 0xFF: transparency 87 %. */
export const PLACEHOLDER_TRANSPARENCY = 87;

function headerBand(theme: Theme, title: string): Shape[] {
  return [
    { kind: "rect", x: 0, y: 0, w: SLIDE_W, h: HEADER_H, fill: theme.headerFill },
    {
      kind: "text",
      x: 0.45,
      y: 0,
      w: 12.433,
      h: HEADER_H,
      runs: [{ text: title, color: theme.headerText, bold: true }],
      size: 28,
      bold: true,
      align: "left",
      valign: "middle",
      font: TEXT_FONT,
    },
  ];
}

function bulletLine(theme: Theme, marker: string, text: string, box: Box, size: number, spaceAfter?: number): Shape {
  return {
    kind: "text",
    ...box,
    runs: [
      { text: marker, color: theme.accent, bold: true },
      { text, color: theme.bodyText },
    ],
    size,
    align: "left",
    valign: "middle",
    font: TEXT_FONT,
    ...(spaceAfter !== undefined ? { spaceAfter } : {}),
  };
}

function centredText(text: string, color: string, size: number, box: Box, font: string | null): Shape {
  return { kind: "text", ...box, runs: [{ text, color }], size, align: "center", valign: "middle", font };
}

export const IMAGE_MISSING_TEXT = "（图片未找到）";
export const NO_CHART_DATA_TEXT = "（无图表数据）";
export const CHART_COLORS_AFTER_THEME = ["4CAF50", "FF9800", "9C27B0"];

/** The relative luminance of an RRGGBB colour (as contrast ratios are reckoned). */
function luminance(hex: string): number {
  const channel = (at: number) => {
    const c = parseInt(hex.slice(at, at + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(2) + 0.0722 * channel(4);
}

/** The contrast ratio of two RRGGBB colours, 1 (same) to 21 (black on white). */
export function contrastRatio(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

/** Below this contrast with the slide's background a bar or slice is hard to make out. */
export const CHART_MIN_CONTRAST = 2;

/**
 * The series colours of a chart: accent, header fill, then three fixed ones; a colour that
 * would all but vanish on the slide's background (the dark theme's header fill) gives way
 * to the theme's light section tone.
 */
export function chartColors(theme: Theme): string[] {
  return [theme.accent, theme.headerFill, ...CHART_COLORS_AFTER_THEME].map((c) =>
    contrastRatio(c, theme.bodyBg) < CHART_MIN_CONTRAST ? theme.sectionSub : c,
  );
}

/** The row height of n bullet lines sharing `space` inches, at most `max`. */
export function rowHeight(max: number, space: number, n: number): number {
  return Math.min(max, space / Math.max(n, 1));
}

function column(theme: Theme, x: number, w: number, label: string, items: string[]): Shape[] {
  const out: Shape[] = [];
  let y = 1.25;
  if (label !== "") {
    out.push({
      kind: "text",
      x,
      y,
      w,
      h: 0.55,
      runs: [{ text: label, color: theme.accent, bold: true }],
      size: 20,
      bold: true,
      align: "left",
      valign: "middle",
      font: TEXT_FONT,
    });
    y += 0.6;
  }
  const r = rowHeight(0.65, SLIDE_H - y - 0.5, items.length);
  items.forEach((item, i) => out.push(bulletLine(theme, "▸ ", item, { x, y: y + i * r, w, h: r }, 18)));
  return out;
}

/** The shapes of one slide; `image` is the slide's picture as a data URL, or null when it has none. */
export function slideShapes(slide: SlideSpec, theme: Theme, image: string | null): Shape[] {
  switch (slide.layout) {
    case "title_bullets": {
      const r = rowHeight(0.7, SLIDE_H - 1.25 - 0.5, slide.bullets.length);
      return [
        ...headerBand(theme, slide.title),
        ...slide.bullets.map((b, i) => bulletLine(theme, "•  ", b, { x: 0.55, y: 1.25 + i * r, w: 12.233, h: r }, 20, 4)),
      ];
    }
    case "section_header": {
      const t = slide.subtitle !== "" ? 2.4 : 3;
      const out: Shape[] = [
        { kind: "rect", x: 0, y: 0, w: SLIDE_W, h: SLIDE_H, fill: theme.sectionBg },
        { kind: "rect", x: 0, y: 0, w: SLIDE_W, h: 0.06, fill: theme.accent },
        {
          kind: "text",
          x: 1,
          y: t,
          w: 11.333,
          h: 1.5,
          runs: [{ text: slide.title, color: theme.sectionText, bold: true }],
          size: 48,
          bold: true,
          align: "center",
          valign: "middle",
          font: TEXT_FONT,
        },
      ];
      if (slide.subtitle !== "") {
        out.push(centredText(slide.subtitle, theme.sectionSub, 24, { x: 1.5, y: t + 1.6, w: 10.333, h: 0.8 }, TEXT_FONT));
      }
      return out;
    }
    case "two_column": {
      const c = (SLIDE_W - 0.9) / 2;
      const d = 0.45 + c + 0.1;
      return [
        ...headerBand(theme, slide.title),
        { kind: "line", x: d, y: 1.35, w: 0, h: 5.65, color: theme.accent, width: 1, dash: true },
        ...column(theme, 0.45, c, slide.leftLabel, slide.leftBullets),
        ...column(theme, d + 0.2, c, slide.rightLabel, slide.rightBullets),
      ];
    }
    case "image_with_text": {
      const left = slide.imagePosition === "left";
      const imageBox: Box = { x: left ? 0.45 : 7, y: 1.3, w: 6, h: 5.7 };
      const textX = left ? 7 : 0.45;
      const r = rowHeight(0.65, 5.7, slide.bullets.length);
      return [
        ...headerBand(theme, slide.title),
        ...(image !== null
          ? [{ kind: "image", ...imageBox, data: image } as Shape]
          : [
              {
                kind: "rect",
                ...imageBox,
                fill: theme.accent,
                transparency: PLACEHOLDER_TRANSPARENCY,
                line: { color: theme.accent, width: 1, dash: true },
              } as Shape,
              centredText(IMAGE_MISSING_TEXT, theme.muted, 14, imageBox, null),
            ]),
        ...slide.bullets.map((b, i) => bulletLine(theme, "•  ", b, { x: textX, y: 1.3 + i * r, w: 6.433, h: r }, 19)),
      ];
    }
    case "image_full": {
      const titled = slide.title !== "";
      const y0 = titled ? 1.2 : 0.1;
      const box: Box = { x: 0.45, y: y0, w: 12.433, h: SLIDE_H - y0 - (slide.caption !== "" ? 0.55 : 0.15) };
      const out: Shape[] = titled ? headerBand(theme, slide.title) : [];
      out.push(
        image !== null
          ? { kind: "image", ...box, data: image }
          : {
              kind: "rect",
              ...box,
              fill: theme.accent,
              transparency: PLACEHOLDER_TRANSPARENCY,
              line: { color: theme.accent, width: 1, dash: false },
            },
      );
      if (slide.caption !== "") out.push(centredText(slide.caption, theme.muted, 13, { x: 0.45, y: 7.0, w: 12.433, h: 0.4 }, TEXT_FONT));
      return out;
    }
    case "quote": {
      const out: Shape[] = [
        { kind: "rect", x: 0.7, y: 1.8, w: 0.12, h: 4, fill: theme.accent },
        {
          kind: "text",
          x: 1.15,
          y: 1.6,
          w: 11.433,
          h: 3.8,
          runs: [{ text: `“${slide.quoteText}”`, color: theme.bodyText }],
          size: 32,
          italic: true,
          align: "left",
          valign: "middle",
          font: TEXT_FONT,
          spaceBefore: 4,
        },
      ];
      if (slide.attribution !== "") {
        out.push({
          kind: "text",
          x: 1.15,
          y: 6.2,
          w: 11.433,
          h: 0.6,
          runs: [{ text: `— ${slide.attribution}`, color: theme.muted }],
          size: 20,
          align: "right",
          valign: "middle",
          font: TEXT_FONT,
        });
      }
      return out;
    }
    case "table": {
      const out = headerBand(theme, slide.title);
      if (slide.tableHeaders.length === 0) return out;
      const width = slide.tableHeaders.length;
      const rows = 1 + slide.tableRows.length;
      const h = Math.min(5.9, (rows + 0.5) * 0.55);
      const header: TableCell[] = slide.tableHeaders.map((text) => ({
        text,
        bold: true,
        size: 16,
        color: theme.tableHeaderText,
        fill: theme.tableHeaderFill,
      }));
      const data = slide.tableRows.map((row, i) =>
        Array.from({ length: width }, (_, c) => ({
          text: row[c] ?? "",
          bold: false,
          size: 15,
          color: theme.bodyText,
          fill: i % 2 === 1 ? theme.tableRowAlt : theme.bodyBg,
        })),
      );
      out.push({ kind: "table", x: 0.45, y: 1.3, w: 12.433, h, rowH: h / rows, border: { color: theme.tableBorder, pt: 0.5 }, rows: [header, ...data] });
      return out;
    }
    case "chart": {
      const out = headerBand(theme, slide.title);
      if (slide.chartLabels.length === 0 || slide.chartValues.length === 0) {
        out.push(centredText(NO_CHART_DATA_TEXT, theme.muted, 18, { x: 1, y: 3, w: 11.333, h: 1 }, null));
        return out;
      }
      // One value per label: the shorter list sets the number of points.
      const n = Math.min(slide.chartLabels.length, slide.chartValues.length);
      out.push({
        kind: "chart",
        x: 0.6,
        y: 1.25,
        w: 12.133,
        h: 5.7,
        chartType: slide.chartType,
        seriesName: slide.chartSeriesName || "数据",
        labels: slide.chartLabels.slice(0, n),
        values: slide.chartValues.slice(0, n),
        colors: chartColors(theme),
        showValue: slide.chartType !== "pie" && slide.chartType !== "doughnut",
        axisFontSize: 12,
        valueFontSize: 11,
        valueColor: theme.bodyText,
      });
      return out;
    }
  }
}
