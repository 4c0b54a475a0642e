// A1 references: column letters both ways, and the one pattern of cell, column and row
// references that addresses, areas and formulas are read with.
import { describe, expect, it } from "vitest";
import {
  CELL_REFERENCE_TEXT,
  columnLetters,
  columnNumber,
  parseCellReference,
  parseColumnReference,
  parseRowReference,
  referenceText,
} from "./cell_reference";

describe("column letters", () => {
  it.each([
    [1, "A"],
    [26, "Z"],
    [27, "AA"],
    [52, "AZ"],
    [702, "ZZ"],
    [703, "AAA"],
  ])("%i ⇄ %s", (n, letters) => {
    expect(columnLetters(n)).toBe(letters);
    expect(columnNumber(letters)).toBe(n);
    expect(columnNumber(letters.toLowerCase())).toBe(n);
  });

  it.each([0, -3])("%i gives A", (n) => {
    expect(columnLetters(n)).toBe("A");
  });
});

describe("cell references", () => {
  it.each([
    ["B7", { colAbsolute: false, col: 2, rowAbsolute: false, row: 7 }],
    ["$B$7", { colAbsolute: true, col: 2, rowAbsolute: true, row: 7 }],
    ["b$7", { colAbsolute: false, col: 2, rowAbsolute: true, row: 7 }],
    ["$XFD1048576", { colAbsolute: true, col: 16_384, rowAbsolute: false, row: 1_048_576 }],
  ])("%s reads", (text, part) => {
    expect(parseCellReference(text)).toEqual(part);
  });

  // No row, a row 0 or with a leading zero, four letters, digits first, anything around it.
  it.each(["B", "7", "B0", "B07", "ABCD1", "7B", "B7 ", "$$B7", "B7:C8", "表!B7", "B-7"])("%s is no cell", (text) => {
    expect(parseCellReference(text)).toBeNull();
  });

  it("whole columns and whole rows read apart from cells", () => {
    expect(parseColumnReference("$AB")).toEqual({ colAbsolute: true, col: 28, rowAbsolute: false, row: null });
    expect(parseRowReference("$12")).toEqual({ colAbsolute: false, col: null, rowAbsolute: true, row: 12 });
    for (const text of ["AB1", "ABCD"]) expect(parseColumnReference(text)).toBeNull();
    for (const text of ["0", "012", "A12"]) expect(parseRowReference(text)).toBeNull();
  });

  it("writes a reference back as it was read, letters upper-cased", () => {
    for (const [text, written] of [
      ["$b$7", "$B$7"],
      ["AA$10", "AA$10"],
      ["$C", "$C"],
      ["12", "12"],
    ] as const) {
      const part = parseCellReference(text) ?? parseColumnReference(text) ?? parseRowReference(text);
      expect(referenceText(part!)).toBe(written);
    }
  });

  it("the pattern's text finds references inside larger patterns", () => {
    const area = new RegExp(`^${CELL_REFERENCE_TEXT}:${CELL_REFERENCE_TEXT}$`);
    expect(["A1:B2", "$A$1:$b$2"].map((t) => area.test(t))).toEqual([true, true]);
    expect(["A1:B0", "A1:", "A1:B2:C3"].map((t) => area.test(t))).toEqual([false, false, false]);
  });
});
