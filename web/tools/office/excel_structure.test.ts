// How inserted and deleted rows and columns move the references of a formula.
import { describe, expect, it } from "vitest";
import { movedSpan, offsetFormula, renamedInFormula, shiftFormula, type Splice } from "./excel_structure";

const rows = (kind: Splice["kind"], at: number, count = 1): Splice => ({ axis: "row", kind, at, count });
const cols = (kind: Splice["kind"], at: number, count = 1): Splice => ({ axis: "col", kind, at, count });

describe("moving the references of a formula", () => {
  // [formula, splice, formula afterwards]
  it.each<[string, Splice, string]>([
    // Rows inserted above, inside and below a range.
    ["SUM(E3:E5)", rows("insert", 3), "SUM(E4:E6)"],
    ["SUM(E3:E5)", rows("insert", 4, 2), "SUM(E3:E7)"],
    ["SUM(E3:E5)", rows("insert", 6), "SUM(E3:E5)"],
    // Absolute markers stay, and absolute references move as well.
    ["$E$3*E$4+$E5", rows("insert", 1), "$E$4*E$5+$E6"],
    // Deleting rows cuts a range, and a reference to a deleted cell breaks.
    ["SUM(E3:E5)", rows("delete", 4), "SUM(E3:E4)"],
    ["SUM(E3:E5)", rows("delete", 3), "SUM(E3:E4)"],
    ["SUM(E3:E5)", rows("delete", 5, 3), "SUM(E3:E4)"],
    ["SUM(E3:E5)", rows("delete", 2, 5), "SUM(#REF!)"],
    ["A1+E4", rows("delete", 4), "A1+#REF!"],
    ["E10-E2", rows("delete", 4, 2), "E8-E2"],
    // Columns, whole columns and whole rows.
    ["SUM(B2:D2)", cols("insert", 2), "SUM(C2:E2)"],
    ["SUM(B2:D2)", cols("delete", 3), "SUM(B2:C2)"],
    ["SUM(C:C)+SUM(3:4)", rows("insert", 1), "SUM(C:C)+SUM(4:5)"],
    ["SUM(C:C)+SUM(3:4)", cols("insert", 1), "SUM(D:D)+SUM(3:4)"],
    ["Z1+AA1", cols("insert", 26), "AA1+AB1"],
    // A range over the whole sheet's rows stays; one pushed past the last row ends there;
    // a cell pushed off the sheet breaks.
    ["SUM(C1:C1048576)+SUM($A$1:$B$1048576)", rows("insert", 3), "SUM(C1:C1048576)+SUM($A$1:$B$1048576)"],
    ["SUM(C1:C1048576)", rows("delete", 3), "SUM(C1:C1048576)"],
    ["SUM(C5:C1048575)", rows("insert", 3, 4), "SUM(C9:C1048576)"],
    ["C1048576+C1048570", rows("insert", 1), "#REF!+C1048571"],
    ["SUM(XFA1:XFD1)", cols("insert", 1, 3), "SUM(XFD1:XFD1)"],
    ["SUM(XFA1:XFD1)", cols("insert", 1, 4), "SUM(#REF!)"],
    // Text, function names and numbers are no references.
    ['IF(A2>1,"A2 和 B3","")&LOG10(A2)*1.5E+3', rows("insert", 1), 'IF(A3>1,"A2 和 B3","")&LOG10(A3)*1.5E+3'],
    // A table's references stay, and the references after them move; a table's name reads as no cell.
    ["[@Qty]*B5", rows("insert", 1, 2), "[@Qty]*B7"],
    ["SUM(Sales[Amount])/B5", rows("insert", 1, 2), "SUM(Sales[Amount])/B7"],
    ["Sales[[#This Row],[Q1]]+T1[Q2]+C3", rows("insert", 1), "Sales[[#This Row],[Q1]]+T1[Q2]+C4"],
    // Another workbook's references stay, quoted or not, with a path or not; what follows them moves.
    ["'[1]数据'!A3+[1]数据!A3+'/home/u/[书.xlsx]数据'!A3+A3", rows("insert", 1), "'[1]数据'!A3+[1]数据!A3+'/home/u/[书.xlsx]数据'!A3+A4"],
    ["[1]'My data'!A3+[1]!Total+A3", rows("insert", 1), "[1]'My data'!A3+[1]!Total+A4"],
  ])("%s, %o → %s (on the changed sheet)", (formula, splice, expected) => {
    expect(shiftFormula(formula, true, "数据", splice)).toBe(expected);
  });

  it.each<[string, string]>([
    // From another sheet only references naming the changed sheet move, quoted or not.
    ["SUM(数据!E3:E5)+A3", "SUM(数据!E4:E6)+A3"],
    ["'数据'!B3*2", "'数据'!B4*2"],
    ["SUM('My ''Q'' data'!A3)", "SUM('My ''Q'' data'!A3)"],
    ["其他!A3+数据!A1", "其他!A3+数据!A1"],
    // References into another workbook do not.
    ["[1]数据!A3", "[1]数据!A3"],
    ["'[1]数据'!A3+数据!A3", "'[1]数据'!A3+数据!A4"],
    ["SUM(Sales[Amount])/数据!B5", "SUM(Sales[Amount])/数据!B6"],
  ])("%s on another sheet → %s", (formula, expected) => {
    expect(shiftFormula(formula, false, "数据", rows("insert", 2))).toBe(expected);
  });

  // [formula, rows down, columns right, the formula pasted there]
  it.each<[string, number, number, string]>([
    ["C3+D3", 9, 0, "C12+D12"],
    ["SUM(E3:E5)", 0, 1, "SUM(F3:F5)"],
    // Absolute parts stay, on either axis.
    ["$C$3*C$3+$C3", 2, 2, "$C$3*E$3+$C5"],
    // Other sheets' references move as well; another workbook's do not.
    ["SUM(数据!C3:C5)+'My ''Q'' data'!A1", 1, 1, "SUM(数据!D4:D6)+'My ''Q'' data'!B2"],
    ["[1]数据!A3+A3", 1, 0, "[1]数据!A3+A4"],
    ["'[1]数据'!A3+A3", 1, 0, "'[1]数据'!A3+A4"],
    // A table's references stay; those after them move.
    ["[@Qty]*B5", 1, 0, "[@Qty]*B6"],
    ["SUM(Sales[Amount])/B5", 2, 1, "SUM(Sales[Amount])/C7"],
    // Whole columns and rows move only along their own axis.
    ["SUM(C:C)+SUM(3:4)", 2, 1, "SUM(D:D)+SUM(5:6)"],
    // Up and left, and off the sheet.
    ["C3-B2", -1, -1, "B2-A1"],
    ["A1+B2", -1, 0, "#REF!+B1"],
    ["SUM(A1:A3)", 0, -1, "SUM(#REF!)"],
    ["XFD1+A1048576", 1, 1, "#REF!+#REF!"],
    // Text and function names are no references.
    ['IF(A2>1,"A2",LOG10(A2))', 1, 0, 'IF(A3>1,"A2",LOG10(A3))'],
  ])("%s pasted %i rows down and %i columns right → %s", (formula, rows, cols, expected) => {
    expect(offsetFormula(formula, rows, cols)).toBe(expected);
  });

  // [formula, sheet renamed from, to, formula afterwards]
  it.each<[string, string, string, string]>([
    ["SUM(成绩!E3:E5)+A1", "成绩", "结果", "SUM(结果!E3:E5)+A1"],
    ["'成绩'!A1*成绩!$B$2", "成绩", "期末 成绩", "'期末 成绩'!A1*'期末 成绩'!$B$2"],
    ["Data!A1+data!B1+Other!C1", "DATA", "New", "New!A1+New!B1+Other!C1"],
    ["'My ''Q'' data'!A3", "My 'Q' data", "季度", "季度!A3"],
    ["汇总!A1", "汇总", "it's", "'it''s'!A1"],
    // Names that read as cells or start with a digit are quoted; text and other workbooks are left alone.
    ["S!A1", "S", "AB12", "'AB12'!A1"],
    ["S!A1", "S", "2024", "'2024'!A1"],
    ['"S!A1"&[1]S!A1&S!C:C', "S", "T", '"S!A1"&[1]S!A1&T!C:C'],
    ["'[1]Old'!A1+Old!A1", "Old", "New", "'[1]Old'!A1+New!A1"],
    ["Sales[Amount]*Old!B5", "Old", "New", "Sales[Amount]*New!B5"],
  ])("%s with sheet %s renamed to %s → %s", (formula, from, to, expected) => {
    expect(renamedInFormula(formula, from, to)).toBe(expected);
  });

  it("a sheet name in quotes with a quote inside is matched", () => {
    expect(shiftFormula("'My ''Q'' data'!A3", false, "My 'Q' data", rows("insert", 2))).toBe("'My ''Q'' data'!A4");
  });

  it.each<[number, number, Splice, [number, number] | null]>([
    [3, 5, rows("insert", 3), [4, 6]],
    [3, 5, rows("insert", 5), [3, 6]],
    [3, 5, rows("delete", 3, 3), null],
    [3, 5, rows("delete", 1, 3), [1, 2]],
  ])("the span %i..%i, %o → %o", (lo, hi, splice, expected) => {
    expect(movedSpan(lo, hi, splice)).toEqual(expected);
  });
});
