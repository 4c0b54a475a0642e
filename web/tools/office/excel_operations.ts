// The edit operations of `excel_modify`, each applied to the workbook in memory.
// An operation that cannot be applied throws its message; the caller writes
// nothing then.
import type { Alignment, Borders, Cell, CellValue, Fill, Font, Workbook, Worksheet } from "exceljs";
import { columnNumber, parseCellAddress, parseRange, type CellRange } from "./a1";
import { offsetFormula, renameSheet, spliceSheet } from "./excel_structure";

export class OperationError extends Error {}

const SHEET_NAME_MAX = 31;

type Op = Record<string, unknown>;

function text(op: Op, key: string): string {
  const value = op[key];
  return typeof value === "string" ? value.trim() : typeof value === "number" ? String(value) : "";
}

function sheetOf(workbook: Workbook, op: Op, key: "sheet" | "name" | "source_name"): Worksheet {
  const name = text(op, key);
  if (name === "") throw new OperationError("缺 sheet 名");
  const sheet = workbook.worksheets.find((s) => s.name === name);
  if (!sheet) throw new OperationError(`sheet 不存在:${name}`);
  return sheet;
}

/** "count": 1 unless a number; at least 1. */
function countOf(op: Op): number {
  const value = op.count;
  const n = typeof value === "number" && Number.isFinite(value) ? Math.floor(value) : 1;
  return Math.max(1, n);
}

/** A whole number ≥ 1, or null. */
function positive(value: unknown): number | null {
  const n = typeof value === "string" && /^\d+$/.test(value.trim()) ? Number(value) : value;
  return typeof n === "number" && Number.isInteger(n) && n >= 1 ? n : null;
}

/** A column given as a number or as letters, or null. */
function columnOf(value: unknown): number | null {
  if (typeof value === "string" && /^[A-Za-z]{1,3}$/.test(value.trim())) return columnNumber(value.trim());
  return positive(value);
}

function rangeOf(op: Op, key = "range"): CellRange {
  const given = text(op, key);
  if (given === "") throw new OperationError(`${key} 不能为空`);
  return parseRange(given);
}

function addressOf(given: string) {
  const address = parseCellAddress(given);
  if (!address) throw new OperationError(`cell 地址格式错(应为 A1):${given}`);
  return address;
}

function newSheetName(workbook: Workbook, op: Op, key: string): string {
  const name = text(op, key).slice(0, SHEET_NAME_MAX);
  if (name === "") throw new OperationError(`${key} 不能为空`);
  if (workbook.worksheets.some((s) => s.name === name)) throw new OperationError(`sheet 已存在:${name}`);
  return name;
}

/** Text, numbers and booleans as given, null empties; any other value is written as its JSON text. */
function plainValue(value: unknown): CellValue {
  if (value === null || value === undefined) return null;
  if (typeof value === "string" || typeof value === "boolean") return value;
  if (typeof value === "number") return Number.isFinite(value) ? value : String(value);
  return JSON.stringify(value);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A copy of a cell style, so two cells never share one style object. */
function cloneStyle<T>(style: T): T {
  return style === undefined ? style : (JSON.parse(JSON.stringify(style)) as T);
}

/**
 * What a copy of the cell holds: its value with its type (dates stay dates), a shared
 * formula as a formula of its own, and nothing for a cell that a merged region covers.
 */
function copiedValue(cell: Cell): CellValue {
  if (cell.isMerged && cell.master !== cell) return null;
  const value = cell.value;
  if (typeof value === "object" && value !== null && ("sharedFormula" in value || "shareType" in value)) {
    const result = (value as { result?: CellValue }).result;
    const formula = cell.formula;
    if (typeof formula === "string" && formula !== "") {
      return (result === undefined ? { formula } : { formula, result: structuredClone(result) }) as CellValue;
    }
  }
  return value === null || typeof value !== "object" ? value : structuredClone(value);
}

/** "#RRGGBB" or "RRGGBB" → opaque ARGB; other text as it is. */
export function argbOf(color: string): string {
  const bare = color.trim().replace(/^#/, "");
  return /^[0-9A-Fa-f]{6}$/.test(bare) ? `FF${bare.toUpperCase()}` : bare;
}

function formatRange(sheet: Worksheet, op: Op): void {
  const range = rangeOf(op);
  const font = isRecord(op.font) ? op.font : null;
  const border = isRecord(op.border) ? op.border : null;
  const alignment = isRecord(op.alignment) ? op.alignment : null;
  let fill: Fill | null = null;
  if (isRecord(op.fill)) {
    const color = typeof op.fill.color === "string" ? op.fill.color : "";
    const pattern = typeof op.fill.pattern === "string" && op.fill.pattern !== "" ? op.fill.pattern : "solid";
    const argb = argbOf(color);
    fill = { type: "pattern", pattern, ...(argb !== "" ? { fgColor: { argb } } : {}) } as Fill;
  }
  for (let r = range.top; r <= range.bottom; r++) {
    for (let c = range.left; c <= range.right; c++) {
      const cell = sheet.getCell(r, c);
      // Cells read from a file share one style object per style record: restyle a copy of
      // it, so cells outside the range keep theirs.
      cell.style = cloneStyle(cell.style);
      if (font) cell.font = { ...cloneStyle(cell.font), ...(font as Partial<Font>) };
      if (border) cell.border = { ...cloneStyle(cell.border), ...(border as Partial<Borders>) };
      if (alignment) cell.alignment = { ...cloneStyle(cell.alignment), ...(alignment as Partial<Alignment>) };
      if (fill) cell.fill = cloneStyle(fill);
    }
  }
}

/**
 * A copied value at its new place: a formula's relative references move with it, and its
 * stored result, computed for the old references, is dropped when they changed (the program
 * that opens the file computes it anew).
 */
function pastedValue(value: CellValue, rows: number, cols: number): CellValue {
  if (typeof value !== "object" || value === null || !("formula" in value) || typeof value.formula !== "string") return value;
  const formula = offsetFormula(value.formula, rows, cols);
  if (formula === value.formula) return value;
  const { result: _result, ...rest } = value as { formula: string; result?: unknown };
  return { ...rest, formula };
}

function copyRange(workbook: Workbook, sheet: Worksheet, op: Op): void {
  const source = text(op, "source_range");
  const target = text(op, "target_address");
  if (source === "" || target === "") throw new OperationError("source_range 和 target_address 不能为空");
  const range = parseRange(source);
  const to = addressOf(target);
  // Read the whole rectangle first, so an overlapping target copies the original cells.
  const copies: { row: number; col: number; value: CellValue; style: unknown }[] = [];
  for (let r = range.top; r <= range.bottom; r++) {
    for (let c = range.left; c <= range.right; c++) {
      const cell = sheet.getCell(r, c);
      copies.push({
        row: to.row + r - range.top,
        col: to.col + c - range.left,
        value: pastedValue(copiedValue(cell), to.row - range.top, to.col - range.left),
        style: cloneStyle(cell.style),
      });
    }
  }
  let moved = false;
  for (const copy of copies) {
    const cell = sheet.getCell(copy.row, copy.col);
    cell.value = copy.value;
    cell.style = copy.style ?? {};
    moved ||= copy.value !== null && typeof copy.value === "object" && "formula" in copy.value && !("result" in copy.value);
  }
  // Formulas that read other cells now have no result stored: have them computed on opening.
  if (moved) workbook.calcProperties = { ...workbook.calcProperties, fullCalcOnLoad: true };
}

function copySheet(workbook: Workbook, op: Op): void {
  const source = sheetOf(workbook, op, "source_name");
  const target = workbook.addWorksheet(newSheetName(workbook, op, "new_name"));
  source.eachRow({ includeEmpty: true }, (row, rowNumber) => {
    const copy = target.getRow(rowNumber);
    if (row.height !== undefined) copy.height = row.height;
    row.eachCell({ includeEmpty: true }, (cell, colNumber) => {
      const to = copy.getCell(colNumber);
      to.value = copiedValue(cell);
      to.style = cloneStyle(cell.style);
    });
  });
  (source.columns ?? []).forEach((column, i) => {
    if (column.width !== undefined) target.getColumn(i + 1).width = column.width;
  });
}

/** Applies one operation of the given type. */
export function applyOperation(workbook: Workbook, type: string, op: Op): void {
  switch (type) {
    case "set_cells": {
      const sheet = sheetOf(workbook, op, "sheet");
      if (!Array.isArray(op.cells)) throw new OperationError("cells 必须是数组");
      // Check every address before changing any cell.
      const cells = op.cells.map((entry: unknown) => {
        const record = isRecord(entry) ? entry : {};
        const address = text(record, "address");
        if (address === "") throw new OperationError("cell.address 不能为空");
        return { at: addressOf(address), value: plainValue(record.value) };
      });
      for (const { at, value } of cells) sheet.getCell(at.row, at.col).value = value;
      return;
    }
    case "apply_formula": {
      const sheet = sheetOf(workbook, op, "sheet");
      const cell = text(op, "cell");
      const formula = text(op, "formula").replace(/^=/, "");
      if (cell === "" || formula === "") throw new OperationError("cell 和 formula 不能为空");
      const at = addressOf(cell);
      sheet.getCell(at.row, at.col).value = { formula };
      return;
    }
    case "format_range":
      formatRange(sheetOf(workbook, op, "sheet"), op);
      return;
    case "merge_cells":
      sheetOf(workbook, op, "sheet").mergeCells(rangeOf(op).text);
      return;
    case "unmerge_cells":
      sheetOf(workbook, op, "sheet").unMergeCells(rangeOf(op).text);
      return;
    case "insert_rows": {
      const sheet = sheetOf(workbook, op, "sheet");
      const before = positive(op.before_row);
      if (before === null) throw new OperationError("before_row 必须是 ≥1 的整数");
      spliceSheet(workbook, sheet, { axis: "row", at: before, count: countOf(op), kind: "insert" });
      return;
    }
    case "insert_columns": {
      const sheet = sheetOf(workbook, op, "sheet");
      const before = columnOf(op.before_col);
      if (before === null) throw new OperationError("before_col 不合法");
      spliceSheet(workbook, sheet, { axis: "col", at: before, count: countOf(op), kind: "insert" });
      return;
    }
    case "delete_rows": {
      const sheet = sheetOf(workbook, op, "sheet");
      const start = positive(op.start_row);
      if (start === null) throw new OperationError("start_row 必须是 ≥1 的整数");
      spliceSheet(workbook, sheet, { axis: "row", at: start, count: countOf(op), kind: "delete" });
      return;
    }
    case "delete_columns": {
      const sheet = sheetOf(workbook, op, "sheet");
      const start = columnOf(op.start_col);
      if (start === null) throw new OperationError("start_col 不合法");
      spliceSheet(workbook, sheet, { axis: "col", at: start, count: countOf(op), kind: "delete" });
      return;
    }
    case "copy_range":
      copyRange(workbook, sheetOf(workbook, op, "sheet"), op);
      return;
    case "set_column_width": {
      const sheet = sheetOf(workbook, op, "sheet");
      const col = columnOf(op.col);
      if (col === null) throw new OperationError("col 不合法");
      const width = op.width;
      if (typeof width !== "number" || !(width > 0)) throw new OperationError("width 必须 > 0");
      sheet.getColumn(col).width = width;
      return;
    }
    case "set_row_height": {
      const sheet = sheetOf(workbook, op, "sheet");
      const row = positive(op.row);
      if (row === null) throw new OperationError("row 必须是 ≥1 的整数");
      const height = op.height;
      if (typeof height !== "number" || !(height > 0)) throw new OperationError("height 必须 > 0");
      sheet.getRow(row).height = height;
      return;
    }
    case "add_sheet":
      workbook.addWorksheet(newSheetName(workbook, op, "name"));
      return;
    case "delete_sheet":
      workbook.removeWorksheet(sheetOf(workbook, op, "name").id);
      return;
    case "rename_sheet": {
      const sheet = sheetOf(workbook, op, "name");
      const name = text(op, "new_name").slice(0, SHEET_NAME_MAX);
      if (name === "") throw new OperationError("new_name 不能为空");
      if (name !== sheet.name && workbook.worksheets.some((s) => s.name === name)) throw new OperationError(`sheet 已存在:${name}`);
      renameSheet(workbook, sheet, name);
      return;
    }
    case "copy_sheet":
      copySheet(workbook, op);
      return;
    case "create_chart":
      throw new OperationError(
        "不支持创建图表:表格组件的图表功能不完整。请用 bash python + matplotlib 画图(保存为图片),需要时再插入文档。",
      );
    default:
      throw new OperationError(`未知 op type:${type}`);
  }
}
