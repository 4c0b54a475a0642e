// Inserting and deleting rows or columns the way a spreadsheet program does: the cells
// move, and so do the formulas that point at them (on every sheet) and the sheet's merged
// regions. The workbook component moves only the cells.
import type { CellValue, Workbook, Worksheet } from "exceljs";
import { columnLetters, columnNumber } from "./a1";

export type Axis = "row" | "col";

/** `count` rows or columns inserted before `at`, or deleted from `at` on. */
export interface Splice {
  axis: Axis;
  at: number;
  count: number;
  kind: "insert" | "delete";
}

/** Where index `i` of the axis ends up; null when it was deleted. */
export function movedIndex(i: number, s: Splice): number | null {
  if (i < s.at) return i;
  if (s.kind === "insert") return i + s.count;
  return i >= s.at + s.count ? i - s.count : null;
}

/**
 * Where the span `lo..hi` of the axis ends up: an insertion inside it widens it, a deletion
 * cuts it; null when all of it was deleted.
 */
export function movedSpan(lo: number, hi: number, s: Splice): [number, number] | null {
  if (s.kind === "insert") return [lo >= s.at ? lo + s.count : lo, hi >= s.at ? hi + s.count : hi];
  const end = s.at + s.count; // first index after the deleted ones
  const newLo = lo < s.at ? lo : lo >= end ? lo - s.count : s.at;
  const newHi = hi < s.at ? hi : hi >= end ? hi - s.count : s.at - 1;
  return newHi < newLo ? null : [newLo, newHi];
}

const CELL = /^(\$?)([A-Za-z]{1,3})(\$?)(\d+)$/;
const COLUMN = /^(\$?)([A-Za-z]{1,3})$/;
const ROW = /^(\$?)(\d+)$/;
// Letters of any script: a sheet name outside ASCII stands unquoted too.
const WORD = /[\p{L}\p{N}_.$]/u;

interface Part {
  colAbs: string;
  col: number | null;
  rowAbs: string;
  row: number | null;
}

function cellPart(text: string): Part | null {
  const m = CELL.exec(text);
  return m ? { colAbs: m[1]!, col: columnNumber(m[2]!), rowAbs: m[3]!, row: Number(m[4]) } : null;
}

function columnPart(text: string): Part | null {
  const m = COLUMN.exec(text);
  return m ? { colAbs: m[1]!, col: columnNumber(m[2]!), rowAbs: "", row: null } : null;
}

function rowPart(text: string): Part | null {
  const m = ROW.exec(text);
  return m ? { colAbs: "", col: null, rowAbs: m[1]!, row: Number(m[2]) } : null;
}

function partText(p: Part): string {
  return (p.col !== null ? p.colAbs + columnLetters(p.col) : "") + (p.row !== null ? p.rowAbs + String(p.row) : "");
}

const REF_ERROR = "#REF!";

/** The reference moved by the splice, or null when what it names was deleted. */
function moveReference(from: Part, to: Part | null, s: Splice): string | null {
  const key = s.axis === "row" ? "row" : "col";
  if (!to) {
    const i = from[key];
    if (i === null) return partText(from);
    const moved = movedIndex(i, s);
    return moved === null ? null : partText({ ...from, [key]: moved });
  }
  const lo = from[key];
  const hi = to[key];
  // A whole-column range does not move with rows, nor a whole-row range with columns.
  if (lo === null || hi === null) return `${partText(from)}:${partText(to)}`;
  const span = movedSpan(Math.min(lo, hi), Math.max(lo, hi), s);
  if (!span) return null;
  const [a, b] = lo <= hi ? span : [span[1], span[0]];
  return `${partText({ ...from, [key]: a })}:${partText({ ...to, [key]: b })}`;
}

function wordEnd(text: string, i: number): number {
  let j = i;
  while (j < text.length && WORD.test(text[j]!)) j++;
  return j;
}

/**
 * The formula with its references to the spliced sheet moved. `onSplicedSheet`: the formula
 * stands on that sheet, so its references without a sheet name point there too. A reference
 * to deleted cells becomes "#REF!"; references into other workbooks are left alone.
 */
export function shiftFormula(formula: string, onSplicedSheet: boolean, sheetName: string, s: Splice): string {
  const target = sheetName.toLowerCase();
  let out = "";
  let i = 0;
  let external = false;

  // A reference (cell, cell range, column range or row range) at `at`; answers where it ends.
  const reference = (at: number, prefix: string, sheet: string | null): number => {
    const end1 = wordEnd(formula, at);
    const first = formula.slice(at, end1);
    let end = end1;
    let from: Part | null = null;
    let to: Part | null = null;
    if (formula[end1] === ":") {
      const end2 = wordEnd(formula, end1 + 1);
      const second = formula.slice(end1 + 1, end2);
      for (const parse of [cellPart, columnPart, rowPart]) {
        const a = parse(first);
        const b = parse(second);
        if (a && b) {
          from = a;
          to = b;
          end = end2;
          break;
        }
      }
    }
    if (!from) from = cellPart(first);
    const applies = !external && (sheet === null ? onSplicedSheet : sheet.toLowerCase() === target);
    external = false;
    if (!from || !applies) {
      out += prefix + formula.slice(at, end);
      return end;
    }
    const moved = moveReference(from, to, s);
    out += moved === null ? REF_ERROR : prefix + moved;
    return end;
  };

  while (i < formula.length) {
    const ch = formula[i]!;
    if (ch === '"') {
      let j = i + 1;
      while (j < formula.length) {
        if (formula[j] === '"') {
          if (formula[j + 1] === '"') j += 2;
          else break;
        } else j++;
      }
      out += formula.slice(i, j + 1);
      i = j + 1;
      continue;
    }
    if (ch === "[") {
      // A workbook number or a table's column: copied as it is; a reference after a
      // workbook number points into another workbook.
      let depth = 0;
      let j = i;
      for (; j < formula.length; j++) {
        if (formula[j] === "[") depth++;
        else if (formula[j] === "]" && --depth === 0) break;
      }
      out += formula.slice(i, j + 1);
      external = true;
      i = j + 1;
      continue;
    }
    if (ch === "'") {
      let j = i + 1;
      while (j < formula.length) {
        if (formula[j] === "'") {
          if (formula[j + 1] === "'") j += 2;
          else break;
        } else j++;
      }
      const quoted = formula.slice(i, j + 1);
      if (formula[j + 1] === "!") {
        const name = quoted.slice(1, -1).replace(/''/g, "'").replace(/^\[[^\]]*\]/, "");
        i = reference(j + 2, quoted + "!", name);
      } else {
        out += quoted;
        i = j + 1;
      }
      continue;
    }
    if (WORD.test(ch)) {
      const end = wordEnd(formula, i);
      const word = formula.slice(i, end);
      if (formula[end] === "!") {
        i = reference(end + 1, word + "!", word);
      } else if (formula[end] === "(") {
        out += word;
        i = end;
        external = false;
      } else {
        i = reference(i, "", null);
      }
      continue;
    }
    out += ch;
    i++;
  }
  return out;
}

/** The cell range "A1:B2" (or "A1") moved by the splice; null when all of it was deleted. */
function movedRangeText(range: string, s: Splice): string | null {
  const [a, b] = range.split(":");
  const from = cellPart(a ?? "");
  const to = b === undefined ? null : cellPart(b);
  if (!from) return range;
  return moveReference(from, to, s);
}

interface MergeBox {
  top: number;
  left: number;
  bottom: number;
  right: number;
}

function mergesOf(sheet: Worksheet): MergeBox[] {
  const merges = (sheet as unknown as { _merges?: Record<string, MergeBox> })._merges ?? {};
  return Object.values(merges).map((m) => ({ top: m.top, left: m.left, bottom: m.bottom, right: m.right }));
}

function formulaOf(value: CellValue): { formula?: string; sharedFormula?: string; shareType?: string; ref?: string; result?: unknown } | null {
  return typeof value === "object" && value !== null && ("formula" in value || "sharedFormula" in value)
    ? value
    : null;
}

/**
 * Turns the shared formulas of the workbook into plain ones, each with its own text: a
 * shared formula names the cell of its first formula by address, which stops being right
 * once cells move.
 */
export function unshareFormulas(workbook: Workbook): void {
  const plain: { sheet: Worksheet; row: number; col: number; value: CellValue }[] = [];
  for (const sheet of workbook.worksheets) {
    sheet.eachRow({ includeEmpty: false }, (row, rowNumber) => {
      row.eachCell({ includeEmpty: false }, (cell, colNumber) => {
        const f = formulaOf(cell.value);
        if (!f || (f.sharedFormula === undefined && f.shareType !== "shared")) return;
        const text = cell.formula;
        if (typeof text !== "string" || text === "") return;
        const value = (f.result === undefined ? { formula: text } : { formula: text, result: f.result }) as CellValue;
        plain.push({ sheet, row: rowNumber, col: colNumber, value });
      });
    });
  }
  // Only once every text is known: the cells that follow a shared formula read it from its first cell.
  for (const { sheet, row, col, value } of plain) sheet.getCell(row, col).value = value;
}

/**
 * Deletes `count` rows from `at` on. The component moves each row after them up into
 * their place, but leaves a deleted row that no row moves into (when fewer rows follow
 * than are deleted) as it was: the rows past the new last one are dropped here.
 */
function deleteRows(sheet: Worksheet, at: number, count: number): void {
  const rows = (sheet as unknown as { _rows: unknown[] })._rows;
  const lastBefore = rows.length;
  sheet.spliceRows(at, count);
  const last = Math.max(at - 1, lastBefore - count);
  if (rows.length > last) rows.length = last;
}

/** Inserts or deletes rows or columns of `sheet`, moving cells, formulas and merged regions. */
export function spliceSheet(workbook: Workbook, sheet: Worksheet, s: Splice): void {
  unshareFormulas(workbook);

  // The merges come apart while the cells move, keeping the styles of their covered cells.
  const merges = mergesOf(sheet);
  for (const m of merges) {
    const styles: { row: number; col: number; style: unknown }[] = [];
    for (let r = m.top; r <= m.bottom; r++) {
      for (let c = m.left; c <= m.right; c++) {
        if (r !== m.top || c !== m.left) styles.push({ row: r, col: c, style: sheet.getCell(r, c).style });
      }
    }
    sheet.unMergeCells(m.top, m.left, m.bottom, m.right);
    for (const { row, col, style } of styles) sheet.getCell(row, col).style = style as never;
  }

  if (s.axis === "row") {
    if (s.kind === "insert") sheet.spliceRows(s.at, 0, ...Array.from({ length: s.count }, () => []));
    else deleteRows(sheet, s.at, s.count);
  } else if (s.kind === "insert") {
    sheet.spliceColumns(s.at, 0, ...Array.from({ length: s.count }, () => []));
  } else {
    sheet.spliceColumns(s.at, s.count);
  }

  for (const m of merges) {
    const rows: [number, number] | null = s.axis === "row" ? movedSpan(m.top, m.bottom, s) : [m.top, m.bottom];
    const cols: [number, number] | null = s.axis === "col" ? movedSpan(m.left, m.right, s) : [m.left, m.right];
    if (!rows || !cols) continue;
    const [top, bottom] = rows;
    const [left, right] = cols;
    if (top === bottom && left === right) continue;
    sheet.mergeCellsWithoutStyle(top, left, bottom, right);
  }

  for (const other of workbook.worksheets) {
    const onSpliced = other === sheet;
    other.eachRow({ includeEmpty: false }, (row) => {
      row.eachCell({ includeEmpty: false }, (cell) => {
        const f = formulaOf(cell.value);
        if (!f || typeof f.formula !== "string") return;
        const formula = shiftFormula(f.formula, onSpliced, sheet.name, s);
        const ref = typeof f.ref === "string" && onSpliced ? movedRangeText(f.ref, s) : f.ref;
        if (formula === f.formula && ref === f.ref) return;
        const next: Record<string, unknown> = { ...f, formula };
        if (typeof ref === "string") next.ref = ref;
        else delete next.ref;
        cell.value = next as unknown as CellValue;
      });
    });
  }
  // The stored results are those of the cells before the change: have them computed anew on opening.
  workbook.calcProperties = { ...workbook.calcProperties, fullCalcOnLoad: true };
}
