// The package mended around the workbook component: notes on cells the sheet's table lays
// out in other ways than the component expects, and defined names with texts that must be
// escaped, read, written and read back.
import ExcelJS from "exceljs";
import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import { workbookBytes, workbookFromBytes } from "./workbook_file";
import { keptNamesOf } from "./workbook_package";

const SHEET = "xl/worksheets/sheet1.xml";

/** A workbook of one sheet with a note on A1, its cell table and notes then replaced. */
async function bookWith(sheetData: string, notes: Record<string, string>, rels?: (xml: string) => string): Promise<Uint8Array> {
  const wb = new ExcelJS.Workbook();
  const s = wb.addWorksheet("表");
  s.getCell("A1").value = "x";
  s.getCell("A1").note = "n";
  const zip = await JSZip.loadAsync(await wb.xlsx.writeBuffer());
  const sheet = await zip.file(SHEET)!.async("string");
  zip.file(SHEET, sheet.replace(/<sheetData[\s\S]*?(?:<\/sheetData>|\/>)/, sheetData));
  // Bare texts, as openpyxl writes them.
  const list = Object.entries(notes)
    .map(([ref, text]) => `<comment ref="${ref}" authorId="0"><text><t>${text.replace(/&/g, "&amp;")}</t></text></comment>`)
    .join("");
  zip.file("xl/comments1.xml", `<comments xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><authors><author>A</author></authors><commentList>${list}</commentList></comments>`);
  if (rels) {
    const name = "xl/worksheets/_rels/sheet1.xml.rels";
    zip.file(name, rels(await zip.file(name)!.async("string")));
  }
  return zip.generateAsync({ type: "uint8array" });
}

function notesOf(wb: ExcelJS.Workbook): Record<string, string> {
  const out: Record<string, string> = {};
  wb.worksheets[0]!.eachRow({ includeEmpty: true }, (row) =>
    row.eachCell({ includeEmpty: true }, (cell) => {
      const note = cell.note as unknown;
      if (note === undefined) return;
      out[cell.address] = typeof note === "string" ? note : (note as { texts: { text: string }[] }).texts.map((t) => t.text).join("");
    }),
  );
  return out;
}

function valuesOf(wb: ExcelJS.Workbook): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  wb.worksheets[0]!.eachRow((row) => row.eachCell((cell) => (out[cell.address] = cell.value)));
  return out;
}

describe("notes", () => {
  const A1 = '<c r="A1" t="inlineStr"><is><t>x</t></is></c>';
  // [the sheet's cell table, the values it holds]; the notes are on A1 (a value), A3 and C3 (none).
  const TABLES: [string, string, Record<string, unknown>][] = [
    ["no row for the notes", `<sheetData><row r="1">${A1}</row><row r="5"><c r="A5"><v>5</v></c></row></sheetData>`, { A1: "x", A5: 5 }],
    ["the notes' row empty and closing itself", `<sheetData><row r="1">${A1}</row><row r="3" spans="1:5"/></sheetData>`, { A1: "x" }],
    [
      "cells before, between and after the notes",
      `<sheetData><row r="1">${A1}</row><row r="3"><c r="B3"><v>1</v></c><c r="E3"><v>2</v></c></row></sheetData>`,
      { A1: "x", B3: 1, E3: 2 },
    ],
    [
      "empty cells of the first format and of none",
      `<sheetData><row r="1">${A1}</row><row r="3"><c r="A3" s="0"/><c r="C3" t="n"></c></row></sheetData>`,
      { A1: "x" },
    ],
    ["the last row of the table", `<sheetData><row r="1">${A1}</row></sheetData>`, { A1: "x" }],
  ];

  it.each(TABLES)("on cells without a value are kept: %s", async (_label, table, values) => {
    const notes = { A1: "有值", A3: "空 & 无格式", C3: "空格子" };
    const wb = await workbookFromBytes(await bookWith(table, notes));
    expect(notesOf(wb)).toEqual(notes);
    expect(valuesOf(wb)).toEqual(values);
    const back = await workbookFromBytes(await workbookBytes(wb));
    expect(notesOf(back)).toEqual(notes);
    expect(valuesOf(back)).toEqual(values);
  });

  it("of a part the package lacks leave the sheet without notes", async () => {
    const bytes = await bookWith("<sheetData/>", { A1: "n" }, (xml) => xml.replace(/Target="[^"]*comments1\.xml"/, 'Target="../comments9.xml"'));
    const wb = await workbookFromBytes(bytes);
    expect(notesOf(wb)).toEqual({});
  });
});

describe("defined names", () => {
  it("keep texts that must be escaped, their scope and other attributes", async () => {
    const wb = new ExcelJS.Workbook();
    wb.addWorksheet("甲");
    wb.addWorksheet("A&B");
    const zip = await JSZip.loadAsync(await wb.xlsx.writeBuffer());
    const book = await zip.file("xl/workbook.xml")!.async("string");
    const names = [
      '<definedName name="文本">"a&amp;b&lt;c"</definedName>',
      '<definedName name="比较" localSheetId="1" comment="&quot;引号&quot;">IF(\'A&amp;B\'!$A$1&gt;0,1,2)</definedName>',
    ].join("");
    zip.file("xl/workbook.xml", book.replace("</sheets>", `</sheets><definedNames>${names}</definedNames>`));
    const read = await workbookFromBytes(await zip.generateAsync({ type: "uint8array" }));
    expect(keptNamesOf(read).map((n) => [n.name, n.sheet?.name ?? null, n.formula, n.attributes])).toEqual([
      ["文本", null, '"a&b<c"', ""],
      ["比较", "A&B", "IF('A&B'!$A$1>0,1,2)", ' comment="&quot;引号&quot;"'],
    ]);
    const written = await (await JSZip.loadAsync(await workbookBytes(read))).file("xl/workbook.xml")!.async("string");
    expect(written).toContain(`<definedNames>${names}</definedNames>`);
  });

  it("write a print area of several areas as one name, a quote in the sheet's name doubled", async () => {
    const wb = new ExcelJS.Workbook();
    const s = wb.addWorksheet("O'Neil");
    s.getCell("A1").value = 1;
    s.pageSetup.printArea = "A1:B2&&D1:E2";
    s.pageSetup.printTitlesRow = "1:1";
    const written = await (await JSZip.loadAsync(await workbookBytes(wb))).file("xl/workbook.xml")!.async("string");
    expect(written).toContain(
      `<definedNames><definedName name="_xlnm.Print_Area" localSheetId="0">'O''Neil'!$A$1:$B$2,'O''Neil'!$D$1:$E$2</definedName><definedName name="_xlnm.Print_Titles" localSheetId="0">'O''Neil'!$1:$1</definedName></definedNames>`,
    );
    const back = await workbookFromBytes(await workbookBytes(wb));
    expect([back.worksheets[0]!.pageSetup.printArea, back.worksheets[0]!.pageSetup.printTitlesRow]).toEqual(["A1:B2&&D1:E2", "1:1"]);
  });
});

describe("tables", () => {
  const TABLE_PART = "xl/tables/table1.xml";
  const RELS = "xl/worksheets/_rels/sheet1.xml.rels";

  /** A sheet with a table of two columns over A1:B3, its package then changed. */
  async function tableBook(change: (zip: JSZip) => Promise<void>): Promise<Uint8Array> {
    const wb = new ExcelJS.Workbook();
    const s = wb.addWorksheet("表");
    s.addTable({
      name: "价目",
      ref: "A1",
      headerRow: true,
      style: { theme: "TableStyleLight1", showRowStripes: true },
      columns: [
        { name: "品名", filterButton: true },
        { name: "价格", filterButton: true },
      ],
      rows: [
        ["甲", 3],
        ["乙", 4],
      ],
    });
    s.getCell("D1").value = { formula: "SUM(价目[价格])" };
    const zip = await JSZip.loadAsync(await wb.xlsx.writeBuffer());
    await change(zip);
    return zip.generateAsync({ type: "uint8array" });
  }

  const edit = (zip: JSZip, name: string, f: (xml: string) => string) =>
    zip
      .file(name)!
      .async("string")
      .then((xml) => void zip.file(name, f(xml)));

  const replace = (name: string, pattern: RegExp, text: string) => (zip: JSZip) => edit(zip, name, (xml) => xml.replace(pattern, text));
  const FILTER = /<autoFilter[\s\S]*?<\/autoFilter>/;
  const SHOWN = ["0", "0"];

  // [how the file stores the table, how it is changed, the style the written table has, whether each column's filter button is hidden]
  const CASES: [string, (zip: JSZip) => Promise<void>, string | null, string[]][] = [
    ["as the component writes it", async () => {}, "TableStyleLight1", SHOWN],
    // As openpyxl writes it.
    ["its part named from the package's root", replace(RELS, /Target="\.\.\/tables\/table1\.xml"/, 'Target="/xl/tables/table1.xml"'), "TableStyleLight1", SHOWN],
    [
      "its part under a name of its own",
      async (zip) => {
        zip.file("xl/tables/价目.xml", await zip.file(TABLE_PART)!.async("string"));
        zip.remove(TABLE_PART);
        await replace(RELS, /Target="\.\.\/tables\/table1\.xml"/, 'Target="../tables/价目.xml"')(zip);
      },
      "TableStyleLight1",
      SHOWN,
    ],
    // As LibreOffice writes it.
    ["without a style", replace(TABLE_PART, /<tableStyleInfo[^>]*\/>/, ""), null, SHOWN],
    // The format's defaults, which other programs leave out.
    ["without its count of header rows", replace(TABLE_PART, /\sheaderRowCount="1"/, ""), "TableStyleLight1", SHOWN],
    ["with a filter that lists no column", replace(TABLE_PART, FILTER, '<autoFilter ref="A1:B3"/>'), "TableStyleLight1", SHOWN],
    // A filter the component writes for a table goes when it names no area.
    ["without a filter", replace(TABLE_PART, FILTER, ""), "TableStyleLight1", []],
    [
      "with a filter that lists the second column only",
      replace(TABLE_PART, FILTER, '<autoFilter ref="A1:B3"><filterColumn colId="1" hiddenButton="1"/></autoFilter>'),
      "TableStyleLight1",
      ["0", "1"],
    ],
  ];

  it.each(CASES)("read %s, edited and written keep the table, its header row, filter buttons and formulas", async (_how, change, style, hidden) => {
    const read = await workbookFromBytes(await tableBook(change));
    read.worksheets[0]!.getCell("B2").value = 5;
    const written = await JSZip.loadAsync(await workbookBytes(read));
    const table = await written.file(TABLE_PART)!.async("string");
    expect(table).toMatch(/<table [^>]*name="价目"[^>]*ref="A1:B3"/);
    expect(table).toMatch(/\sheaderRowCount="1"/);
    expect(/<tableStyleInfo[^>]*?(?:\sname="([^"]*)")?[^>]*\/>/.exec(table)?.[1] ?? null).toBe(style);
    expect(table).not.toMatch(/<autoFilter(?![^>]*\sref=)/);
    expect([...table.matchAll(/<filterColumn colId="(\d+)" hiddenButton="(\d)"/g)].map((m) => [m[1], m[2]])).toEqual(hidden.map((h, i) => [String(i), h]));
    const back = await workbookFromBytes(await written.generateAsync({ type: "uint8array" }));
    const sheet = back.worksheets[0]!;
    // The component's typings have the tables' list wrong: each is a table itself.
    const tables = sheet.getTables() as unknown as { table: { name: string; tableRef: string } }[];
    expect(tables.map((t) => [t.table.name, t.table.tableRef])).toEqual([["价目", "A1:B3"]]);
    expect([sheet.getCell("B2").value, sheet.getCell("D1").formula]).toEqual([5, "SUM(价目[价格])"]);
  });
});
