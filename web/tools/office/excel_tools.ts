// The spreadsheet tools: read a rectangle of cells, describe a workbook, build a
// new workbook from plain tables, and apply a batch of edits to a copy.
import type { Worksheet } from "exceljs";
import { z } from "zod";
import type { Tool, ToolContext, ToolEvent } from "../../engine/tool";
import { errorMessage } from "../../shell/api/errors";
import type { WorkdirLocator } from "../../engine/workdir";
import { writeIntoWorkdir } from "../../engine/workdir_files";
import { newWorkbook, workbookBytes } from "../../office/workbook_file";
import { columnLetters, parseRange, rangeCellCount, usedRangeText, workbookFileName } from "./a1";
import { applyOperation } from "./excel_operations";
import {
  cellJson,
  lastContentRow,
  loadWorkbookAt,
  sheetColumnCount,
  XLSX_MIME,
  type BlobLookup,
  type JsonCell,
  type LibraryLookup,
  type WorkbookSources,
} from "./workbook";

export const MAX_READ_CELLS = 100_000;
const SHEET_NAME_MAX = 31;
const DEFAULT_COLUMN_WIDTH = 12;

const PATH_TEXT = ".xlsx absolute path, or filename in conversation working directory";

const READ_DESCRIPTION = [
  "Reads a rectangle of cells from an .xlsx workbook and returns it as a 2D array (JSON).",
  "",
  "- path: an absolute path (e.g. a file the user dropped into the chat), a file name in the conversation working directory, or library/<name> for a file of the knowledge library.",
  '- range: A1 notation such as "A1:C10" (letters are case-insensitive); omit it to read the whole used range.',
  "- sheet: the sheet name; defaults to the first sheet.",
  "- Empty cells read as null, dates as ISO-8601 text (UTC), formulas as their stored result, errors as \"#ERROR:<code>\".",
  "- Hard cap: ranges over 100K cells are rejected — read in segments.",
  "",
  "## When NOT to use",
  "- The workbook's structure is unknown: call excel_get_metadata first to learn its sheets and data ranges.",
  "- To change cells: use excel_modify.",
].join("\n");

const METADATA_DESCRIPTION = [
  "Describes an .xlsx workbook: its creator and creation time, and for each sheet its name, visibility, data range, merged regions, row and column counts and the header names its column definitions carry.",
  "",
  "Call it first whenever the workbook is unknown, then read exactly the cells you need with excel_read_cells.",
  "- path: an absolute path, a file name in the conversation working directory, or library/<name>.",
  "",
  "## When NOT to use",
  "- You already know the sheet and range: call excel_read_cells directly.",
  "- To change the workbook: use excel_modify.",
].join("\n");

const EXPORT_DESCRIPTION = [
  "Creates a new .xlsx workbook from scratch in the conversation working directory: several sheets, each with a header row and data rows.",
  "",
  "Meant for flat tables: stats sheets, question banks, evaluation forms, sign-in sheets.",
  "- title: also the file name (.xlsx is added).",
  "- sheets[].columns: header text and optional width in characters (default 12); the header row is bold.",
  "- sheets[].rows: one list of values per row, in column order; values beyond the last column are dropped.",
  '- All cells render as **strings** by design — prevents IDs like "001" or dates like "2024-01-02" being silently coerced to numbers/dates.',
  "- Merges, formulas and formatting: call excel_modify on the exported file afterwards.",
  "",
  "## When NOT to use",
  "- To change an existing workbook: use excel_modify.",
  "- For charts: draw them with bash python and matplotlib.",
].join("\n");

const MODIFY_DESCRIPTION = [
  "Applies a batch of edits to an existing .xlsx workbook and writes a new file to the conversation working directory (source is not modified).",
  "",
  "- Put all operations into one call; they run in order, and when any fails nothing is written.",
  "- output_name: the new file's name; .xlsx is appended when missing.",
  "- source_path: an absolute path, a file name in the conversation working directory, or library/<name>.",
  "- Columns are given as a number (1 = A) or as letters; count defaults to 1.",
  "",
  "Operation types (`type` plus these fields):",
  "- set_cells: sheet, cells [{address, value}] — text, number or boolean; null empties the cell",
  '- apply_formula: sheet, cell, formula (leading "=" optional)',
  '- format_range: sheet, range, font?, fill? {color: "#RRGGBB", pattern?: "solid"}, border?, alignment? — font/border/alignment keys are merged over the current style',
  "- merge_cells: sheet, range",
  "- unmerge_cells: sheet, range",
  "- insert_rows: sheet, before_row, count?",
  "- insert_columns: sheet, before_col, count?",
  "- delete_rows: sheet, start_row, count?",
  "- delete_columns: sheet, start_col, count?",
  "  (the four above move formulas on every sheet and merged regions with the cells; a formula pointing at deleted cells gets #REF!)",
  "- copy_range: sheet, source_range, target_address — values (with their types) and styles; a formula's relative references move with it",
  "- set_column_width: sheet, col, width",
  "- set_row_height: sheet, row, height",
  "- add_sheet: name (≤31 chars), before? (the sheet is always added last)",
  "- delete_sheet: name",
  "- rename_sheet: name, new_name — formulas, validations and names that point at the sheet follow it",
  "- copy_sheet: source_name, new_name — cells, styles, row heights and column widths; merges are not copied",
  "",
  "## When NOT to use",
  "- For charts: the workbook component's chart support is incomplete, so create_chart is refused; draw charts with bash python and matplotlib.",
  "- For heavy computation: compute in Python first, then write the results with set_cells.",
  "- For a new workbook from plain tables: use excel_export.",
].join("\n");

const readSchema = z.strictObject({
  path: z.string().describe(PATH_TEXT),
  range: z.string().optional().describe("A1:C10;不传读全部已用区域"),
  sheet: z.string().optional().describe("sheet 名;不传用第一个"),
});

const metadataSchema = z.strictObject({ path: z.string().describe(PATH_TEXT) });

const exportSchema = z.strictObject({
  title: z.string().describe("文档标题(也作为 .xlsx 文件名)"),
  author: z.string().optional().describe("作者(写入文档元数据)"),
  sheets: z
    .array(
      z.strictObject({
        name: z.string().describe("工作表标签(≤31 字符)"),
        columns: z
          .array(z.strictObject({ header: z.string(), width: z.number().optional().describe("字符宽度,默认 12") }))
          .min(1),
        rows: z.array(z.array(z.string())).optional(),
      }),
    )
    .min(1),
});

const modifySchema = z.strictObject({
  source_path: z.string().describe("source .xlsx absolute path, or filename in conversation working directory"),
  output_name: z.string().describe('输出文件名,例如 "月考成绩-加排名.xlsx";不带 .xlsx 自动加'),
  operations: z
    .array(z.record(z.string(), z.unknown()))
    .min(1)
    .describe("操作列表,按顺序执行;失败一条整体回滚(不写文件)"),
});

export interface ExcelToolOptions {
  locator: WorkdirLocator;
  library: LibraryLookup;
  blobs: BlobLookup;
}

const CANCELLED = "cancelled";

const fail = (content: string): ToolEvent => ({ type: "final", content, isError: true });
const answer = (value: unknown): ToolEvent => ({ type: "final", content: JSON.stringify(value, null, 2), isError: false });

function text(input: Record<string, unknown>, key: string): string {
  const value = input[key];
  return typeof value === "string" ? value : "";
}

function baseTool(name: string, description: string, inputSchema: z.ZodType, concurrent: boolean, maxResultChars: number) {
  return {
    name,
    description,
    inputSchema,
    isConcurrencySafe: concurrent,
    isDestructive: false,
    maxResultChars,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions: () => Promise.resolve({ allowed: true }),
  };
}

/** Runs a tool body; any thrown error becomes its message alone, as an error result, and a
 * stop of the turn (wherever the body was when it came) is "cancelled". */
async function* guarded(body: () => AsyncGenerator<ToolEvent>): AsyncGenerator<ToolEvent> {
  try {
    yield* body();
  } catch (err) {
    yield fail(err instanceof DOMException && err.name === "AbortError" ? CANCELLED : errorMessage(err));
  }
}

function pickSheet(sheets: Worksheet[], name: string): Worksheet {
  if (sheets.length === 0) throw new Error("工作簿没有任何 sheet");
  if (name === "") return sheets[0]!;
  const found = sheets.find((s) => s.name === name);
  if (!found) throw new Error(`sheet 不存在:${name}`);
  return found;
}

export function createExcelReadCellsTool(options: ExcelToolOptions): Tool {
  const sources: WorkbookSources = options;
  return {
    ...baseTool("excel_read_cells", READ_DESCRIPTION, readSchema, true, 100_000),
    call(input, ctx: ToolContext) {
      return guarded(async function* () {
        const workbook = await loadWorkbookAt(sources, text(input, "path"), ctx);
        const sheet = pickSheet(workbook.worksheets, text(input, "sheet"));
        const given = typeof input.range === "string" && input.range.trim() !== "" ? input.range : null;
        const range = parseRange(
          given ??
            usedRangeText({ valueColumns: sheet.actualColumnCount, sheetColumns: sheet.columnCount, lastContentRow: lastContentRow(sheet) }),
        );
        const cells = rangeCellCount(range);
        if (cells > MAX_READ_CELLS) throw new Error(`range 太大:${cells} cells > 10 万上限,分批读`);
        const rows: JsonCell[][] = [];
        for (let r = range.top; r <= range.bottom; r++) {
          if (ctx.signal.aborted) throw new Error(CANCELLED);
          const row = sheet.findRow(r);
          const values: JsonCell[] = [];
          for (let c = range.left; c <= range.right; c++) values.push(row ? cellJson(row.findCell(c)) : null);
          rows.push(values);
        }
        yield answer({
          sheet: sheet.name,
          range: range.text,
          rowCount: range.bottom - range.top + 1,
          colCount: range.right - range.left + 1,
          rows,
        });
      });
    },
  };
}

function isoOrNull(value: unknown): string | null {
  return value instanceof Date && !Number.isNaN(value.getTime()) ? value.toISOString() : null;
}

export function createExcelGetMetadataTool(options: ExcelToolOptions): Tool {
  const sources: WorkbookSources = options;
  return {
    ...baseTool("excel_get_metadata", METADATA_DESCRIPTION, metadataSchema, true, 50_000),
    call(input, ctx: ToolContext) {
      return guarded(async function* () {
        const workbook = await loadWorkbookAt(sources, text(input, "path"), ctx);
        const sheets = workbook.worksheets.map((sheet) => {
          const rowCount = lastContentRow(sheet);
          const colCount = sheetColumnCount(sheet);
          const columns = (sheet.columns ?? []).flatMap((column, i) => {
            const header = column.header;
            const name = Array.isArray(header) ? header.join(" ") : header;
            if (typeof name !== "string" || name === "") return [];
            return [{ index: i + 1, letter: columnLetters(i + 1), header: name, width: column.width ?? null }];
          });
          return {
            name: sheet.name,
            sheet_id: sheet.id,
            state: sheet.state || "visible",
            row_count: rowCount,
            col_count: colCount,
            data_range: rowCount > 0 && colCount > 0 ? `A1:${columnLetters(colCount)}${rowCount}` : null,
            merged_ranges: mergedRanges(sheet),
            columns,
          };
        });
        yield answer({
          sheet_count: sheets.length,
          creator: workbook.creator || null,
          created: isoOrNull(workbook.created),
          modified: isoOrNull(workbook.modified),
          sheets,
        });
      });
    },
  };
}

/** The sheet's merged ranges as A1 ranges. */
export function mergedRanges(sheet: Worksheet): string[] {
  // The component keeps its merges keyed by their top-left cell.
  const merges = (sheet as unknown as { _merges?: Record<string, { range?: string; shortRange?: string }> })._merges ?? {};
  return Object.values(merges)
    .map((m) => m.shortRange ?? m.range ?? "")
    .filter((r) => r !== "");
}

export function createExcelExportTool(_options: ExcelToolOptions): Tool {
  return {
    ...baseTool("excel_export", EXPORT_DESCRIPTION, exportSchema, true, 1000),
    call(input, ctx: ToolContext) {
      return guarded(async function* () {
        const title = text(input, "title").trim();
        if (title === "") throw new Error("title 不能为空");
        const sheets = Array.isArray(input.sheets) ? (input.sheets as Record<string, unknown>[]) : [];
        if (sheets.length === 0) throw new Error("sheets 至少要有 1 个工作表");
        const workbook = await newWorkbook();
        const author = text(input, "author").trim();
        if (author !== "") workbook.creator = author;
        workbook.created = new Date();
        for (const [index, spec] of sheets.entries()) {
          if (ctx.signal.aborted) throw new Error(CANCELLED);
          const name = text(spec, "name").slice(0, SHEET_NAME_MAX);
          const columns = Array.isArray(spec.columns) ? (spec.columns as Record<string, unknown>[]) : [];
          if (columns.length === 0) throw new Error(`sheets[${index}].columns 不能为空`);
          const sheet = workbook.addWorksheet(name);
          sheet.columns = columns.map((column) => {
            const width = column.width;
            return { header: text(column, "header"), width: typeof width === "number" && width > 0 ? width : DEFAULT_COLUMN_WIDTH };
          });
          sheet.getRow(1).font = { bold: true };
          const rows = Array.isArray(spec.rows) ? (spec.rows as unknown[]) : [];
          for (const row of rows) {
            const values = Array.isArray(row) ? row : [];
            sheet.addRow(columns.map((_, i) => (values[i] === undefined || values[i] === null ? "" : String(values[i]))));
          }
        }
        const bytes = await workbookBytes(workbook);
        const fileName = workbookFileName(title);
        const absPath = await writeIntoWorkdir(ctx.files, fileName, bytes);
        yield answer({ path: fileName, file_name: fileName, mime_type: XLSX_MIME, size_bytes: bytes.length, abs_path: absPath });
      });
    },
  };
}

export function createExcelModifyTool(options: ExcelToolOptions): Tool {
  const sources: WorkbookSources = options;
  return {
    ...baseTool("excel_modify", MODIFY_DESCRIPTION, modifySchema, false, 1000),
    call(input, ctx: ToolContext) {
      return guarded(async function* () {
        if (text(input, "source_path").trim() === "") throw new Error("source_path 不能为空");
        const outputName = text(input, "output_name").trim();
        if (outputName === "") throw new Error("output_name 不能为空");
        const operations = Array.isArray(input.operations) ? (input.operations as unknown[]) : [];
        if (operations.length === 0) throw new Error("operations 至少要 1 个");
        const workbook = await loadWorkbookAt(sources, text(input, "source_path"), ctx);
        const applied: string[] = [];
        for (const [index, raw] of operations.entries()) {
          if (ctx.signal.aborted) throw new Error(CANCELLED);
          const op = typeof raw === "object" && raw !== null && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
          const type = typeof op.type === "string" ? op.type.trim() : "";
          if (type === "") throw new Error(`operations[${index}].type 不能为空`);
          try {
            applyOperation(workbook, type, op);
          } catch (err) {
            throw new Error(`operations[${index}] (${type}) 失败:${errorMessage(err)}`, { cause: err });
          }
          applied.push(type);
        }
        const bytes = await workbookBytes(workbook);
        const fileName = workbookFileName(outputName);
        const absPath = await writeIntoWorkdir(ctx.files, fileName, bytes);
        yield answer({
          path: fileName,
          file_name: fileName,
          mime_type: XLSX_MIME,
          size_bytes: bytes.length,
          ops_applied: applied,
          abs_path: absPath,
        });
      });
    },
  };
}

/** The four spreadsheet tools in their table order. */
export function createExcelTools(options: ExcelToolOptions): Tool[] {
  return [
    createExcelReadCellsTool(options),
    createExcelGetMetadataTool(options),
    createExcelExportTool(options),
    createExcelModifyTool(options),
  ];
}
