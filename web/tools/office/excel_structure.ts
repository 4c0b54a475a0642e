// Inserting and deleting rows or columns the way a spreadsheet program does: the cells
// move, and so do the formulas that point at them (on every sheet), the sheet's merged
// regions, notes, data validations, conditional formats, autofilter, print area and print
// titles, and the workbook's defined names. The workbook component moves only the cells,
// without their notes when rows move (and the defined names, but cell by cell, so a name a
// row is inserted into would split in two).
import type { Cell, CellValue, Comment, DefinedNamesRanges, Row, Workbook, Worksheet } from "exceljs";
import {
  CELL_REFERENCE_TEXT,
  COLUMN_REFERENCE_TEXT,
  MAX_COLUMNS,
  MAX_ROWS,
  parseCellReference,
  parseColumnReference,
  parseRowReference,
  referenceText,
  ROW_REFERENCE_TEXT,
  type ReferencePart,
} from "../../office/cell_reference";
import { autoFilterArea, keptNamesOf, quotedSheet, unionPieces, type KeptName } from "../../office/workbook_package";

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

// Letters of any script: a sheet name outside ASCII stands unquoted too.
const WORD = /[\p{L}\p{N}_.$]/u;
// What follows a workbook number: a sheet's name and "!" (or "!" alone before a defined name).
const BEFORE_SHEET = /^(?:[\p{L}\p{N}_.]*|'(?:[^']|'')*')!/u;

const REF_ERROR = "#REF!";

/**
 * The reference moved by the splice, or null when what it names was deleted or pushed off
 * the sheet; a range pushed past the sheet's edge ends there.
 */
function moveReference(from: ReferencePart, to: ReferencePart | null, s: Splice): string | null {
  const key = s.axis === "row" ? "row" : "col";
  const last = s.axis === "row" ? MAX_ROWS : MAX_COLUMNS;
  if (!to) {
    const i = from[key];
    if (i === null) return referenceText(from);
    const moved = movedIndex(i, s);
    return moved === null || moved > last ? null : referenceText({ ...from, [key]: moved });
  }
  const lo = from[key];
  const hi = to[key];
  // A whole-column range does not move with rows, nor a whole-row range with columns; nor
  // does one that spans the whole sheet the other way written with row or column numbers.
  if (lo === null || hi === null || (Math.min(lo, hi) === 1 && Math.max(lo, hi) === last)) return `${referenceText(from)}:${referenceText(to)}`;
  const moved = movedSpan(Math.min(lo, hi), Math.max(lo, hi), s);
  if (!moved || moved[0] > last) return null;
  const span: [number, number] = [moved[0], Math.min(moved[1], last)];
  const [a, b] = lo <= hi ? span : [span[1], span[0]];
  return `${referenceText({ ...from, [key]: a })}:${referenceText({ ...to, [key]: b })}`;
}

function wordEnd(text: string, i: number): number {
  let j = i;
  while (j < text.length && WORD.test(text[j]!)) j++;
  return j;
}

/** A reference rewritten: its new text, or null when what it names is gone. */
type Mover = (from: ReferencePart, to: ReferencePart | null) => string | null;

/**
 * The formula with its references moved. `onSplicedSheet`: the formula stands on that
 * sheet, so its references without a sheet name point there too. A reference to deleted
 * cells becomes "#REF!"; references into other workbooks are left alone.
 */
export function shiftFormula(formula: string, onSplicedSheet: boolean, sheetName: string, s: Splice): string {
  const target = sheetName.toLowerCase();
  return rewriteReferences(formula, (sheet) => (sheet === null ? onSplicedSheet : sheet.toLowerCase() === target), (from, to) =>
    moveReference(from, to, s),
  );
}

/**
 * The formula of a cell copied `rows` rows down and `cols` columns right (negative: up or
 * left), as a spreadsheet program pastes it: relative references move along, absolute ones
 * stay, and a reference moved off the sheet becomes "#REF!". References into other workbooks
 * are left alone.
 */
export function offsetFormula(formula: string, rows: number, cols: number): string {
  if (rows === 0 && cols === 0) return formula;
  const offset = (p: ReferencePart): ReferencePart | null => {
    const row = p.row === null || p.rowAbsolute ? p.row : p.row + rows;
    const col = p.col === null || p.colAbsolute ? p.col : p.col + cols;
    if (row !== null && (row < 1 || row > MAX_ROWS)) return null;
    if (col !== null && (col < 1 || col > MAX_COLUMNS)) return null;
    return { ...p, row, col };
  };
  return rewriteReferences(
    formula,
    () => true,
    (from, to) => {
      const a = offset(from);
      const b = to && offset(to);
      if (!a || (to && !b)) return null;
      return b ? `${referenceText(a)}:${referenceText(b)}` : referenceText(a);
    },
  );
}

/** A sheet's name as a formula writes it before "!": in quotes unless it is a plain word that reads as no cell. */
function sheetPrefix(name: string): string {
  const plain = /^[\p{L}_][\p{L}\p{N}_.]*$/u.test(name) && !parseCellReference(name) && !/^(?:R|C|R\d+C\d+)$/i.test(name);
  return `${plain ? name : quotedSheet(name)}!`;
}

/** The formula with its references to sheet `from` (by name, in any letter case) naming sheet `to` instead. */
export function renamedInFormula(formula: string, from: string, to: string): string {
  const old = from.toLowerCase();
  return rewriteReferences(
    formula,
    (sheet) => sheet !== null && sheet.toLowerCase() === old,
    (a, b) => (b ? `${referenceText(a)}:${referenceText(b)}` : referenceText(a)),
    () => sheetPrefix(to),
  );
}

/**
 * The formula with each reference that `applies` to its sheet (null: no sheet named) given
 * to `move`; the rest, text in quotes and function names stay as they are.
 */
function rewriteReferences(
  formula: string,
  applies: (sheet: string | null) => boolean,
  move: Mover,
  prefixOf: (written: string) => string = (written) => written,
): string {
  let out = "";
  let i = 0;
  let external = false;

  // A reference (cell, cell range, column range or row range) at `at`; answers where it ends.
  const reference = (at: number, prefix: string, sheet: string | null): number => {
    const end1 = wordEnd(formula, at);
    const first = formula.slice(at, end1);
    let end = end1;
    let from: ReferencePart | null = null;
    let to: ReferencePart | null = null;
    if (formula[end1] === ":") {
      const end2 = wordEnd(formula, end1 + 1);
      const second = formula.slice(end1 + 1, end2);
      for (const parse of [parseCellReference, parseColumnReference, parseRowReference]) {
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
    if (!from) from = parseCellReference(first);
    const applying = !external && applies(sheet);
    external = false;
    if (!from || !applying) {
      out += prefix + formula.slice(at, end);
      return end;
    }
    const moved = move(from, to);
    out += moved === null ? REF_ERROR : prefixOf(prefix) + moved;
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
      // A workbook number or a table's column: copied as it is. Only a workbook number
      // ("[1]Sheet!A1", "[1]!Name") stands before a sheet's name and "!": the reference
      // after it points into another workbook; after a table's column the formula goes on.
      let depth = 0;
      let j = i;
      for (; j < formula.length; j++) {
        if (formula[j] === "[") depth++;
        else if (formula[j] === "]" && --depth === 0) break;
      }
      out += formula.slice(i, j + 1);
      external = BEFORE_SHEET.test(formula.slice(j + 1));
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
        const name = quoted.slice(1, -1).replace(/''/g, "'");
        // No sheet's name holds a bracket: "'[1]Old'!A1" and "'/path/[Book.xlsx]Old'!A1" name another workbook's sheet.
        if (name.includes("[")) external = true;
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
      } else if (formula[end] === "[") {
        // A table's name ("T1[Qty]" names no cell T1).
        out += word;
        i = end;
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

/**
 * The area ("A1", "A1:B2", "3:4" or "C:D", absolute markers kept) moved by the splice: an
 * insertion inside it widens it, a deletion cuts it; null when all of it was deleted.
 */
export function movedArea(area: string, s: Splice): string | null {
  const moved = shiftFormula(area, true, "", s);
  return moved.includes(REF_ERROR) ? null : moved;
}

/** Where index `i` after the splice stood before it; null for an inserted one. */
function originalIndex(i: number, s: Splice): number | null {
  if (i < s.at) return i;
  if (s.kind === "delete") return i + s.count;
  return i >= s.at + s.count ? i - s.count : null;
}

/** The smallest index along the axis that any of the areas covers. */
function firstIndex(areas: string[], axis: Axis): number {
  const key = axis === "row" ? "row" : "col";
  let first = Number.POSITIVE_INFINITY;
  for (const area of areas) {
    for (const side of area.split(":")) {
      const part = parseCellReference(side) ?? parseColumnReference(side) ?? parseRowReference(side);
      // A whole column starts at row 1, a whole row at column 1.
      if (part) first = Math.min(first, part[key] ?? 1);
    }
  }
  return Number.isFinite(first) ? first : 1;
}

/**
 * A formula whose relative references count from the top-left cell of `areas` (a data
 * validation's or conditional format's), moved by the splice that turned `areas` into
 * `movedAreas`. Each cell keeps reading what it read: the formula is made to read from the
 * first cell of the moved areas that was there before (when the old first one was
 * deleted, the first one left), moved with the splice, and made to read from the first
 * cell of the moved areas again (an inserted one, when an area over the whole sheet stays).
 */
function shiftAnchoredFormula(formula: string, sheetName: string, areas: string[], movedAreas: string[], s: Splice): string {
  const before = firstIndex(areas, s.axis);
  const after = firstIndex(movedAreas, s.axis);
  const kept = originalIndex(after, s) === null ? s.at + s.count : after;
  const origin = originalIndex(kept, s) ?? before;
  const along = (f: string, offset: number) => (s.axis === "row" ? offsetFormula(f, offset, 0) : offsetFormula(f, 0, offset));
  const moved = shiftFormula(along(formula, origin - before), true, sheetName, s);
  return along(moved, after - kept);
}

/** The cell range "A1:B2" (or "A1") moved by the splice; null when all of it was deleted. */
function movedRangeText(range: string, s: Splice): string | null {
  const [a, b] = range.split(":");
  const from = parseCellReference(a ?? "");
  const to = b === undefined ? null : parseCellReference(b);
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

interface PlacedNote {
  row: number;
  col: number;
  note: string | Comment;
}

/** The notes of the cells from row `from` on, with their places. */
function notesFrom(sheet: Worksheet, from: number): PlacedNote[] {
  const out: PlacedNote[] = [];
  const rows = (sheet as unknown as { _rows: (Row | undefined)[] })._rows;
  for (let r = from; r <= rows.length; r++) {
    const row = rows[r - 1];
    // Every cell the row holds, those with a note and no value included.
    const cells = row ? (row as unknown as { _cells: (Cell | undefined)[] })._cells : [];
    cells.forEach((cell, i) => {
      const note = cell?.note;
      if (note !== undefined) out.push({ row: r, col: i + 1, note });
    });
  }
  return out;
}

interface Validation {
  formulae?: unknown[];
}

/** The sheet's data validations as the component holds them: one entry per cell address. */
function validationsOf(sheet: Worksheet): { model: Record<string, Validation | undefined> } {
  return (sheet as unknown as { dataValidations: { model: Record<string, Validation | undefined> } }).dataValidations;
}

/** The validation with each of its formulas (text ones; numbers and dates are none) rewritten. */
function withFormulae<T extends { formulae?: unknown[] }>(owner: T, rewrite: (formula: string) => string): T {
  if (!Array.isArray(owner.formulae)) return owner;
  return { ...owner, formulae: owner.formulae.map((f) => (typeof f === "string" ? rewrite(f) : f)) };
}

/**
 * Moves the data validations of the spliced sheet with their cells, and the references in
 * the validations of every sheet. The component holds a validation per cell, cells read
 * from one rule of the file sharing one object: such a group is one rule, and rows or
 * columns inserted inside it get the rule too.
 */
function moveValidations(workbook: Workbook, sheet: Worksheet, s: Splice): void {
  for (const other of workbook.worksheets) {
    const holder = validationsOf(other);
    const groups = new Map<Validation, string[]>();
    for (const [address, validation] of Object.entries(holder.model)) {
      if (!validation) continue;
      const group = groups.get(validation);
      if (group) group.push(address);
      else groups.set(validation, [address]);
    }
    const model: Record<string, Validation> = {};
    for (const [validation, addresses] of groups) {
      if (other !== sheet) {
        const next = withFormulae(validation, (f) => shiftFormula(f, false, sheet.name, s));
        for (const address of addresses) model[address] = next;
        continue;
      }
      const moved: string[] = [];
      for (const address of addresses) {
        const to = movedArea(address, s);
        if (to !== null) moved.push(to);
      }
      if (s.kind === "insert") moved.push(...insertedCells(new Set(addresses), s));
      if (moved.length === 0) continue;
      const next = withFormulae(validation, (f) => shiftAnchoredFormula(f, sheet.name, addresses, moved, s));
      for (const address of moved) model[address] = next;
    }
    holder.model = model;
  }
}

/** The inserted cells that fall inside a group of single cells: the cells on both sides of the insertion belong to it. */
function insertedCells(addresses: Set<string>, s: Splice): string[] {
  if (s.at <= 1) return [];
  const out: string[] = [];
  for (const address of addresses) {
    const p = parseCellReference(address);
    if (!p || p.colAbsolute || p.rowAbsolute || (s.axis === "row" ? p.row : p.col) !== s.at - 1) continue;
    const at = (i: number) => referenceText(s.axis === "row" ? { ...p, row: i } : { ...p, col: i });
    if (!addresses.has(at(s.at))) continue;
    for (let i = s.at; i < s.at + s.count; i++) out.push(at(i));
  }
  return out;
}

interface ConditionalFormat {
  ref: string;
  rules: { formulae?: unknown[] }[];
}

/** The sheet as the holder of its conditional formats (the component's typings leave them out). */
function withFormats(sheet: Worksheet): { conditionalFormattings?: ConditionalFormat[] } {
  return sheet as unknown as { conditionalFormattings?: ConditionalFormat[] };
}

/**
 * Moves the conditional formats of the spliced sheet with their areas (one that loses all
 * of them goes), and the references in their rules on every sheet.
 */
function moveConditionalFormats(workbook: Workbook, sheet: Worksheet, s: Splice): void {
  for (const other of workbook.worksheets) {
    const sheetFormats = withFormats(other);
    const formats = sheetFormats.conditionalFormattings ?? [];
    const kept: ConditionalFormat[] = [];
    for (const format of formats) {
      if (other !== sheet) {
        kept.push({ ...format, rules: format.rules.map((r) => withFormulae(r, (f) => shiftFormula(f, false, sheet.name, s))) });
        continue;
      }
      const areas = format.ref.split(/\s+/).filter((a) => a !== "");
      const moved = areas.map((a) => movedArea(a, s)).filter((a): a is string => a !== null);
      if (moved.length === 0) continue;
      const rules = format.rules.map((r) => withFormulae(r, (f) => shiftAnchoredFormula(f, sheet.name, areas, moved, s)));
      kept.push({ ...format, ref: moved.join(" "), rules });
    }
    sheetFormats.conditionalFormattings = kept;
  }
}

/** The areas of a list ("A1:B2&&D1:D4" for print areas) moved by the splice; null when none is left. */
function movedAreaList(list: string, separator: string, s: Splice): string | null {
  const moved = list
    .split(separator)
    .filter((a) => a !== "")
    .map((a) => movedArea(a, s))
    .filter((a): a is string => a !== null);
  return moved.length === 0 ? null : moved.join(separator);
}

/** Moves the autofilter, the print area and the print titles of the sheet; one that is deleted whole goes. */
function moveSheetAreas(sheet: Worksheet, s: Splice): void {
  const filterText = autoFilterArea(sheet);
  if (filterText !== null) {
    const moved = movedArea(filterText, s);
    if (moved === null) delete sheet.autoFilter;
    else sheet.autoFilter = moved;
  }
  const setup = sheet.pageSetup as unknown as Record<string, unknown>;
  for (const [key, separator] of [
    ["printArea", "&&"],
    ["printTitlesRow", ","],
    ["printTitlesColumn", ","],
  ] as const) {
    const area = setup[key];
    if (typeof area !== "string" || area === "") continue;
    const moved = movedAreaList(area, separator, s);
    if (moved === null) delete setup[key];
    else setup[key] = moved;
  }
}

/** The workbook's defined names with their ranges on the spliced sheet moved; a range deleted whole goes, and a name left without any. */
function movedDefinedNames(names: DefinedNamesRanges[], sheet: Worksheet, s: Splice): DefinedNamesRanges[] {
  return names
    .map((n) => ({ name: n.name, ranges: n.ranges.map((r) => shiftFormula(r, false, sheet.name, s)).filter((r) => !r.includes(REF_ERROR)) }))
    .filter((n) => n.ranges.length > 0);
}

const SHEET_AREA = new RegExp(
  `^(?:'(?:[^']|'')+'|[^\\s!'",()]+)!(?:${CELL_REFERENCE_TEXT}(?::${CELL_REFERENCE_TEXT})?|${COLUMN_REFERENCE_TEXT}:${COLUMN_REFERENCE_TEXT}|${ROW_REFERENCE_TEXT}:${ROW_REFERENCE_TEXT})$`,
);

/**
 * The names kept beside the workbook (those the component does not hold) moved with the
 * splice. A name that lists areas loses those deleted whole, and goes with the last; a
 * name that is a formula keeps "#REF!" where its cells were deleted, as a cell's formula.
 */
function movedKeptNames(names: KeptName[], sheet: Worksheet, s: Splice): KeptName[] {
  const out: KeptName[] = [];
  for (const n of names) {
    const pieces = unionPieces(n.formula.trim());
    if (pieces.every((p) => SHEET_AREA.test(p.trim()))) {
      const kept = pieces.map((p) => shiftFormula(p.trim(), false, sheet.name, s)).filter((p) => !p.includes(REF_ERROR));
      if (kept.length > 0) out.push({ ...n, formula: kept.join(",") });
      continue;
    }
    out.push({ ...n, formula: shiftFormula(n.formula, false, sheet.name, s) });
  }
  return out;
}

/**
 * Inserts or deletes rows or columns of `sheet`, moving cells, formulas, merged regions and
 * the features that name cells by address.
 */
export function spliceSheet(workbook: Workbook, sheet: Worksheet, s: Splice): void {
  unshareFormulas(workbook);
  const definedNames = workbook.definedNames;
  const names = definedNames.model;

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

  // The rows the component moves come out without their notes (columns keep theirs).
  const notes = s.axis === "row" ? notesFrom(sheet, s.at) : [];
  if (s.axis === "row") {
    if (s.kind === "insert") sheet.spliceRows(s.at, 0, ...Array.from({ length: s.count }, () => []));
    else deleteRows(sheet, s.at, s.count);
  } else if (s.kind === "insert") {
    sheet.spliceColumns(s.at, 0, ...Array.from({ length: s.count }, () => []));
  } else {
    sheet.spliceColumns(s.at, s.count);
  }

  for (const { row, col, note } of notes) {
    const to = movedIndex(row, s);
    if (to !== null) sheet.getCell(to, col).note = note;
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
  moveValidations(workbook, sheet, s);
  moveConditionalFormats(workbook, sheet, s);
  moveSheetAreas(sheet, s);
  // The component has moved the names cell by cell; they are set from their ranges instead.
  definedNames.model = movedDefinedNames(names, sheet, s);
  const kept = keptNamesOf(workbook);
  kept.splice(0, kept.length, ...movedKeptNames(kept, sheet, s));

  // The stored results are those of the cells before the change: have them computed anew on opening.
  workbook.calcProperties = { ...workbook.calcProperties, fullCalcOnLoad: true };
}

/**
 * Renames the sheet, and every reference to it by name with it: in the cells' formulas,
 * the data validations and conditional formats of every sheet, and the defined names.
 */
export function renameSheet(workbook: Workbook, sheet: Worksheet, name: string): void {
  const old = sheet.name;
  if (old === name) return;
  unshareFormulas(workbook);
  const rename = (f: string) => renamedInFormula(f, old, name);
  for (const other of workbook.worksheets) {
    other.eachRow({ includeEmpty: false }, (row) => {
      row.eachCell({ includeEmpty: false }, (cell) => {
        const f = formulaOf(cell.value);
        if (!f || typeof f.formula !== "string") return;
        const formula = rename(f.formula);
        if (formula !== f.formula) cell.value = { ...f, formula } as unknown as CellValue;
      });
    });
    // Cells read from one rule share one validation object: they keep sharing one.
    const holder = validationsOf(other);
    const renamed = new Map<Validation, Validation>();
    for (const [address, validation] of Object.entries(holder.model)) {
      if (!validation) continue;
      let next = renamed.get(validation);
      if (!next) renamed.set(validation, (next = withFormulae(validation, rename)));
      holder.model[address] = next;
    }
    const sheetFormats = withFormats(other);
    if (sheetFormats.conditionalFormattings) {
      sheetFormats.conditionalFormattings = sheetFormats.conditionalFormattings.map((format) => ({
        ...format,
        rules: format.rules.map((r) => withFormulae(r, rename)),
      }));
    }
  }
  workbook.definedNames.model = workbook.definedNames.model.map((n) => ({ ...n, ranges: n.ranges.map(rename) }));
  const kept = keptNamesOf(workbook);
  kept.splice(0, kept.length, ...kept.map((n) => ({ ...n, formula: rename(n.formula) })));
  sheet.name = name;
}
