// @vitest-environment node
// Row and column edits of whole workbooks in the component: shared formulas, which name
// their first cell by address, come out as formulas of their own at their new places.
import ExcelJS from "exceljs";
import { describe, expect, it } from "vitest";
import { spliceSheet } from "./excel_structure";
import { workbookBytes, workbookFromBytes } from "./workbook";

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
