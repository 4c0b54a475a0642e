// A1 references: column letters and numbers (A = 1, Z = 26, AA = 27), and the one pattern
// of a cell reference ("B7", "$B$7") that every reader of addresses, areas and formulas uses.

/** Column letters to number: A = 1 … Z = 26, AA = 27 (base 26 without zero); letters are case-insensitive. */
export function columnNumber(letters: string): number {
  let n = 0;
  for (const ch of letters.toUpperCase()) n = n * 26 + (ch.charCodeAt(0) - 64);
  return n;
}

/** Number to column letters; 0 or less gives "A". */
export function columnLetters(n: number): string {
  let rest = Math.floor(n);
  if (rest <= 0) return "A";
  let out = "";
  while (rest > 0) {
    const digit = (rest - 1) % 26;
    out = String.fromCharCode(65 + digit) + out;
    rest = Math.floor((rest - 1) / 26);
  }
  return out;
}

/** The largest sheet the file format holds: column XFD, row 1048576. */
export const MAX_COLUMNS = 16_384;
export const MAX_ROWS = 1_048_576;

// One to three letters of either case, and a row number without leading zeros; each may
// be led by "$" (absolute).
const COLUMN_TEXT = "[A-Za-z]{1,3}";
const ROW_TEXT = "[1-9][0-9]*";

/** The text of a cell reference, to build larger patterns from (no groups). */
export const CELL_REFERENCE_TEXT = `\\$?${COLUMN_TEXT}\\$?${ROW_TEXT}`;
/** The text of a whole-column reference ("C", "$C") and of a whole-row reference ("7", "$7"). */
export const COLUMN_REFERENCE_TEXT = `\\$?${COLUMN_TEXT}`;
export const ROW_REFERENCE_TEXT = `\\$?${ROW_TEXT}`;

const CELL = new RegExp(`^(\\$?)(${COLUMN_TEXT})(\\$?)(${ROW_TEXT})$`);
const COLUMN = new RegExp(`^(\\$?)(${COLUMN_TEXT})$`);
const ROW = new RegExp(`^(\\$?)(${ROW_TEXT})$`);

/** A reference's column and row, each with whether it is absolute ("$"); null where the reference has none. */
export interface ReferencePart {
  colAbsolute: boolean;
  col: number | null;
  rowAbsolute: boolean;
  row: number | null;
}

/** A cell reference ("B7", "$B$7", "b7"), or null when the text is not one. Not bounded by the sheet's size. */
export function parseCellReference(text: string): (ReferencePart & { col: number; row: number }) | null {
  const m = CELL.exec(text);
  return m ? { colAbsolute: m[1] === "$", col: columnNumber(m[2]!), rowAbsolute: m[3] === "$", row: Number(m[4]) } : null;
}

/** A whole-column reference ("C", "$C"), or null. */
export function parseColumnReference(text: string): ReferencePart | null {
  const m = COLUMN.exec(text);
  return m ? { colAbsolute: m[1] === "$", col: columnNumber(m[2]!), rowAbsolute: false, row: null } : null;
}

/** A whole-row reference ("7", "$7"), or null. */
export function parseRowReference(text: string): ReferencePart | null {
  const m = ROW.exec(text);
  return m ? { colAbsolute: false, col: null, rowAbsolute: m[1] === "$", row: Number(m[2]) } : null;
}

/** A reference's text: "$" where it is absolute, the column's letters, the row's number. */
export function referenceText(p: ReferencePart): string {
  return (p.col !== null ? (p.colAbsolute ? "$" : "") + columnLetters(p.col) : "") + (p.row !== null ? (p.rowAbsolute ? "$" : "") + String(p.row) : "");
}
