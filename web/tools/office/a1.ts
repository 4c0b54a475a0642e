// A1 addresses and ranges, the used range of a sheet, and the names new office
// files are written under. Pure: no workbook component, no host.
import { columnLetters, MAX_COLUMNS, MAX_ROWS, parseCellReference } from "../../office/cell_reference";

export { columnLetters, columnNumber, MAX_COLUMNS, MAX_ROWS } from "../../office/cell_reference";

export interface CellAddress {
  col: number;
  row: number;
}

export interface CellRange {
  /** Upper-cased as "<letters><row>:<letters><row>". */
  text: string;
  top: number;
  left: number;
  bottom: number;
  right: number;
}

/** A1 address (without "$"), or null when it is not one (or lies outside a sheet). */
export function parseCellAddress(text: string): CellAddress | null {
  const ref = parseCellReference(text.trim());
  if (!ref || ref.colAbsolute || ref.rowAbsolute || ref.col > MAX_COLUMNS || ref.row > MAX_ROWS) return null;
  return { col: ref.col, row: ref.row };
}

/** Parses "<letters><row>:<letters><row>"; a start after the end is an error. */
export function parseRange(text: string): CellRange {
  const parts = text.trim().split(":");
  const start = parts.length === 2 ? parseCellAddress(parts[0]!) : null;
  const end = parts.length === 2 ? parseCellAddress(parts[1]!) : null;
  if (!start || !end) throw new Error(`range 格式错(应为 A1:C10):${text}`);
  if (start.col > end.col || start.row > end.row) throw new Error(`range 起止颠倒:${text}`);
  return {
    text: `${columnLetters(start.col)}${start.row}:${columnLetters(end.col)}${end.row}`,
    top: start.row,
    left: start.col,
    bottom: end.row,
    right: end.col,
  };
}

/** Cells of a range: columns × rows. */
export function rangeCellCount(range: CellRange): number {
  return (range.right - range.left + 1) * (range.bottom - range.top + 1);
}

/**
 * The used range: "A1:<letters of the column count><last row>", where the column
 * count is the columns holding values, else the sheet's column count, else 1, and
 * the last row is the last row with content (1 when there is none).
 */
export function usedRangeText(counts: { valueColumns: number; sheetColumns: number; lastContentRow: number }): string {
  const cols = counts.valueColumns > 0 ? counts.valueColumns : counts.sheetColumns > 0 ? counts.sheetColumns : 1;
  const rows = counts.lastContentRow > 0 ? counts.lastContentRow : 1;
  return `A1:${columnLetters(cols)}${rows}`;
}

// eslint-disable-next-line no-control-regex
const UNSAFE_NAME_CHARS = /[<>:/\\|?*"\u0000-\u001f]/g;

/** A new workbook's file name: unsafe characters become "_", ".xlsx" is added unless present (any case). */
export function workbookFileName(name: string): string {
  const safe = name.replace(UNSAFE_NAME_CHARS, "_");
  return /\.xlsx$/i.test(safe) ? safe : `${safe}.xlsx`;
}

/**
 * A name made from a title or topic: unsafe characters removed, white space
 * trimmed and its runs turned into "_", cut to `max` characters, `fallback` when
 * nothing is left.
 */
export function slugFileStem(text: string, max: number, fallback: string): string {
  const kept = text.replace(UNSAFE_NAME_CHARS, "").trim().replace(/\s+/g, "_").slice(0, max);
  return kept === "" ? fallback : kept;
}

/** The deck's file name: the title's slug (at most 80 characters, "presentation" when empty) and ".pptx". */
export function deckFileName(title: string): string {
  return `${slugFileStem(title, 80, "presentation")}.pptx`;
}

/** The animation's file name: the topic's slug (at most 40 characters, "animation" when empty) and ".html". */
export function animationFileName(topic: string): string {
  return `${slugFileStem(topic, 40, "animation")}.html`;
}

/** A drive letter with a colon and a separator, two leading backslashes, or a leading "/". */
export const ABSOLUTE_PATH = /^(?:[A-Za-z]:[\\/]|\\\\|\/)/;
