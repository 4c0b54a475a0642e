// Row and column edits of whole workbooks in the component: shared formulas, which name
// their first cell by address, come out as formulas of their own at their new places.
import ExcelJS from "exceljs";
import { describe, expect, it } from "vitest";
import { spliceSheet, type Splice } from "./excel_structure";
import { workbookBytes, workbookFromBytes } from "../../office/workbook_file";
import { keptNamesOf } from "../../office/workbook_package";

async function sharedFormulaBook(): Promise<ExcelJS.Workbook> {
  const wb = new ExcelJS.Workbook();
  const s = wb.addWorksheet("数据");
  for (let r = 3; r <= 5; r++) {
    s.getCell(r, 3).value = r;
    s.getCell(r, 4).value = 10 * r;
  }
  // One formula shared down E3:E5, as spreadsheet programs write a filled column.
  s.fillFormula("E3:E5", "C3+D3", [33, 44, 55]);
  s.getCell("E6").value = { formula: "SUM(E3:E5)", result: 132 };
  s.mergeCells("A6:D6");
  // Through the file and back, as the tool reads a workbook.
  return workbookFromBytes(await workbookBytes(wb));
}

const formulas = (s: ExcelJS.Worksheet, cells: string[]) => cells.map((a) => s.getCell(a).formula);

describe("row and column edits of a workbook", () => {
  it("a shared formula moves with its cells and keeps its sense", async () => {
    const wb = await sharedFormulaBook();
    const s = wb.getWorksheet("数据")!;
    expect(formulas(s, ["E3", "E4", "E5"])).toEqual(["C3+D3", "C4+D4", "C5+D5"]);
    spliceSheet(wb, s, { axis: "row", at: 4, count: 1, kind: "insert" });
    expect(formulas(s, ["E3", "E5", "E6", "E7"])).toEqual(["C3+D3", "C5+D5", "C6+D6", "SUM(E3:E6)"]);
    expect(s.getCell("E4").value).toBeNull();
    spliceSheet(wb, s, { axis: "col", at: 1, count: 1, kind: "delete" });
    const back = (await workbookFromBytes(await workbookBytes(wb))).getWorksheet("数据")!;
    expect(formulas(back, ["D3", "D5", "D6", "D7"])).toEqual(["B3+C3", "B5+C5", "B6+C6", "SUM(D3:D6)"]);
    expect(back.getCell("A7").isMerged).toBe(true);
    expect(back.getCell("C7").master.address).toBe("A7");
  });
});

/**
 * A workbook the component writes (print titles as it reads them back): notes, a
 * conditional format of two areas, one over a whole column, one on another sheet whose
 * rule points here, a validation, and a defined name on each sheet.
 */
async function featureBook(): Promise<ExcelJS.Workbook> {
  const wb = new ExcelJS.Workbook();
  const s = wb.addWorksheet("数据");
  const o = wb.addWorksheet("其他");
  for (let r = 1; r <= 8; r++) s.getCell(r, 1).value = r;
  s.pageSetup.printTitlesRow = "1:2";
  s.pageSetup.printTitlesColumn = "A:A";
  s.addConditionalFormatting({ ref: "B3:B4 B6:B7", rules: [{ type: "expression", priority: 1, formulae: ["B3>0"], style: {} }] });
  s.addConditionalFormatting({ ref: "E1:E1048576", rules: [{ type: "expression", priority: 2, formulae: ["E1>5"], style: {} }] });
  o.addConditionalFormatting({ ref: "A1:A2", rules: [{ type: "expression", priority: 1, formulae: ["数据!$B$3>0"], style: {} }] });
  for (const a of ["B3", "B4", "B5"]) s.getCell(a).dataValidation = { type: "list", formulae: ["$A$3:$A$5"] };
  s.getCell("A4").note = "第四行";
  s.getCell("B8").value = "末";
  s.getCell("B8").note = "第八行";
  wb.definedNames.add("'数据'!$A$3:$A$4", "这里");
  wb.definedNames.add("'其他'!$A$3", "那里");
  return workbookFromBytes(await workbookBytes(wb));
}

interface SheetFeatures {
  notes: string[];
  titles: [string | undefined, string | undefined];
  formats: string[];
  otherFormats: string[];
  validations: string[];
  names: string[];
}

function featuresOf(wb: ExcelJS.Workbook): SheetFeatures {
  const s = wb.getWorksheet("数据")!;
  const o = wb.getWorksheet("其他")!;
  type Format = { ref: string; rules: { formulae?: string[] }[] };
  const formats = (sheet: ExcelJS.Worksheet) =>
    ((sheet as unknown as { conditionalFormattings: Format[] }).conditionalFormattings ?? []).map((f) => `${f.ref} ${f.rules[0]?.formulae?.[0]}`);
  const validations = (s as unknown as { dataValidations: { model: Record<string, { formulae: string[] } | undefined> } }).dataValidations.model;
  const notes: string[] = [];
  s.eachRow((row) =>
    row.eachCell({ includeEmpty: true }, (cell) => {
      if (cell.note !== undefined) notes.push(`${cell.address} ${typeof cell.note === "string" ? cell.note : JSON.stringify(cell.note)}`);
    }),
  );
  return {
    notes,
    titles: [s.pageSetup.printTitlesRow, s.pageSetup.printTitlesColumn],
    formats: formats(s),
    otherFormats: formats(o),
    validations: Object.entries(validations)
      .filter(([, v]) => v)
      .map(([a, v]) => `${a} ${v!.formulae[0]}`)
      .sort(),
    // The names read from a file are kept beside the workbook, those set in code in it.
    names: [
      ...(wb.definedNames as unknown as { model: { name: string; ranges: string[] }[] }).model.map((n) => `${n.name} ${n.ranges.join(",")}`),
      ...keptNamesOf(wb).map((n) => `${n.name} ${n.formula}`),
    ].sort(),
  };
}

describe("deleting rows", () => {
  // [first row deleted, count, the values of column A afterwards] on a sheet of rows 1..6
  it.each<[number, number, (number | null)[]]>([
    [3, 4, [1, 2]],
    [2, 4, [1, 6]],
    [5, 9, [1, 2, 3, 4]],
    [6, 1, [1, 2, 3, 4, 5]],
    [2, 2, [1, 4, 5, 6]],
  ])("from row %i, %i rows leave %o", async (at, count, expected) => {
    const wb = new ExcelJS.Workbook();
    const s = wb.addWorksheet("数据");
    for (let r = 1; r <= 6; r++) s.getCell(r, 1).value = r;
    spliceSheet(wb, s, { axis: "row", at, count, kind: "delete" });
    const back = (await workbookFromBytes(await workbookBytes(wb))).getWorksheet("数据")!;
    const values: unknown[] = [];
    back.eachRow((row) => values.push(row.getCell(1).value));
    expect(values).toEqual(expected);
  });
});

describe("row and column edits move what names cells", () => {
  // [splice, the features afterwards, read from the written file]
  it.each<[Splice, SheetFeatures]>([
    [
      // Inside the print titles and above the rest.
      { axis: "row", at: 2, count: 1, kind: "insert" },
      {
        notes: ["A5 第四行", "B9 第八行"],
        titles: ["1:3", "A:A"],
        formats: ["B4:B5 B7:B8 B4>0", "E1:E1048576 E1>5"],
        otherFormats: ["A1:A2 数据!$B$4>0"],
        validations: ["B4 $A$4:$A$6", "B5 $A$4:$A$6", "B6 $A$4:$A$6"],
        names: ["这里 '数据'!$A$4:$A$5", "那里 '其他'!$A$3"],
      },
    ],
    [
      // Above everything: the column-wide format stays, and its cells keep reading themselves.
      { axis: "row", at: 1, count: 1, kind: "insert" },
      {
        notes: ["A5 第四行", "B9 第八行"],
        titles: ["2:3", "A:A"],
        formats: ["B4:B5 B7:B8 B4>0", "E1:E1048576 E1>5"],
        otherFormats: ["A1:A2 数据!$B$4>0"],
        validations: ["B4 $A$4:$A$6", "B5 $A$4:$A$6", "B6 $A$4:$A$6"],
        names: ["这里 '数据'!$A$4:$A$5", "那里 '其他'!$A$3"],
      },
    ],
    [
      { axis: "row", at: 1, count: 1, kind: "delete" },
      {
        notes: ["A3 第四行", "B7 第八行"],
        titles: ["1:1", "A:A"],
        formats: ["B2:B3 B5:B6 B2>0", "E1:E1048576 E1>5"],
        otherFormats: ["A1:A2 数据!$B$2>0"],
        validations: ["B2 $A$2:$A$4", "B3 $A$2:$A$4", "B4 $A$2:$A$4"],
        names: ["这里 '数据'!$A$2:$A$3", "那里 '其他'!$A$3"],
      },
    ],
    [
      // Right below the validation and before the second area: neither takes the new row.
      { axis: "row", at: 6, count: 1, kind: "insert" },
      {
        notes: ["A4 第四行", "B9 第八行"],
        titles: ["1:2", "A:A"],
        formats: ["B3:B4 B7:B8 B3>0", "E1:E1048576 E1>5"],
        otherFormats: ["A1:A2 数据!$B$3>0"],
        validations: ["B3 $A$3:$A$5", "B4 $A$3:$A$5", "B5 $A$3:$A$5"],
        names: ["这里 '数据'!$A$3:$A$4", "那里 '其他'!$A$3"],
      },
    ],
    [
      // The first area goes whole; the rule then counts from the second one.
      { axis: "row", at: 3, count: 2, kind: "delete" },
      {
        notes: ["B6 第八行"],
        titles: ["1:2", "A:A"],
        formats: ["B4:B5 B4>0", "E1:E1048576 E1>5"],
        otherFormats: ["A1:A2 #REF!>0"],
        validations: ["B3 $A$3:$A$3"],
        names: ["那里 '其他'!$A$3"],
      },
    ],
    [
      { axis: "col", at: 1, count: 1, kind: "insert" },
      {
        notes: ["B4 第四行", "C8 第八行"],
        titles: ["1:2", "B:B"],
        formats: ["C3:C4 C6:C7 C3>0", "F1:F1048576 F1>5"],
        otherFormats: ["A1:A2 数据!$C$3>0"],
        validations: ["C3 $B$3:$B$5", "C4 $B$3:$B$5", "C5 $B$3:$B$5"],
        names: ["这里 '数据'!$B$3:$B$4", "那里 '其他'!$A$3"],
      },
    ],
    [
      // The title column goes, and what the validation lists.
      { axis: "col", at: 1, count: 1, kind: "delete" },
      {
        notes: ["A8 第八行"],
        titles: ["1:2", undefined],
        formats: ["A3:A4 A6:A7 A3>0", "D1:D1048576 D1>5"],
        otherFormats: ["A1:A2 数据!$A$3>0"],
        validations: ["A3 #REF!", "A4 #REF!", "A5 #REF!"],
        names: ["那里 '其他'!$A$3"],
      },
    ],
  ])("%o", async (splice, expected) => {
    const wb = await featureBook();
    spliceSheet(wb, wb.getWorksheet("数据")!, splice);
    expect(featuresOf(await workbookFromBytes(await workbookBytes(wb)))).toEqual(expected);
  });
});
