// The spreadsheet tools through the real host: workbooks read from the working
// folder, an absolute path and the library, new and edited workbooks written
// into the working folder. Every written workbook is also opened by a second,
// independent reader (openpyxl), so a file only the writing component reads fails.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import ExcelJS from "exceljs";
import { beforeAll, describe, expect, it } from "vitest";
import { toolContext } from "../../engine/tests/helpers";
import { BlobStore } from "../../library/blob_store";
import { LibraryRepo } from "../../library/library_repo";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { excelToolsHarness, type ExcelToolsHarness } from "./excel_itest_harness";

const enabled = integrationHosts() !== null;

// Debian's own interpreter, which has the Debian packages.
const PYTHON = "/usr/bin/python3";

/** What openpyxl reads of a workbook: sheet names, cell values, merges, widths, fills, fonts. */
function openpyxl(file: string, probe: string): unknown {
  const script = [
    "import json, sys, openpyxl",
    "wb = openpyxl.load_workbook(sys.argv[1])",
    "out = {'sheets': wb.sheetnames}",
    probe,
    "print(json.dumps(out, ensure_ascii=False, default=str))",
  ].join("\n");
  return JSON.parse(execFileSync(PYTHON, ["-c", script, file], { encoding: "utf8" }));
}

/** A workbook with every kind of cell value the reader converts. */
async function valueWorkbook(file: string): Promise<void> {
  const wb = new ExcelJS.Workbook();
  wb.creator = "教务处";
  wb.created = new Date(Date.UTC(2024, 8, 1, 8, 0, 0));
  const sheet = wb.addWorksheet("成绩");
  sheet.getCell("A1").value = "姓名";
  sheet.getCell("B1").value = "分数";
  sheet.getCell("C1").value = "日期";
  sheet.getCell("A2").value = "张三";
  sheet.getCell("B2").value = 90;
  sheet.getCell("C2").value = new Date(Date.UTC(2024, 8, 2, 0, 0, 0));
  sheet.getCell("A3").value = { richText: [{ text: "李", font: { bold: true } }, { text: "四" }] };
  sheet.getCell("B3").value = { formula: "B2-5", result: 85 };
  sheet.getCell("C3").value = { error: "#DIV/0!" };
  sheet.getCell("D3").value = { text: "主页", hyperlink: "https://example.com" };
  sheet.getCell("B4").value = { formula: "1/0", result: { error: "#DIV/0!" } };
  sheet.mergeCells("A5:B5");
  wb.addWorksheet("空表");
  const hidden = wb.addWorksheet("隐藏");
  hidden.state = "hidden";
  await wb.xlsx.writeFile(file);
}

describe.skipIf(!enabled)(`spreadsheet tools through the host${skipReason()}`, () => {
  let h: ExcelToolsHarness["h"];
  let tools: ExcelToolsHarness["tools"];
  let json: ExcelToolsHarness["json"];
  const library = new LibraryRepo();
  let blobs: BlobStore;

  beforeAll(async () => {
    ({ h, tools, json, blobs } = await excelToolsHarness(library));
    await valueWorkbook(join(h.root, "成绩.xlsx"));
  });

  const run = (name: string, input: Record<string, unknown>, ctx = toolContext()) => h.run(tools[name]!, input, ctx);

  it("reads values as JSON: formula results, ISO dates, rich text, links and errors", async () => {
    const read = await json("excel_read_cells", { path: "成绩.xlsx", range: "a1:d4" });
    expect(read).toEqual({
      sheet: "成绩",
      range: "A1:D4",
      rowCount: 4,
      colCount: 4,
      rows: [
        ["姓名", "分数", "日期", null],
        ["张三", 90, "2024-09-02T00:00:00.000Z", null],
        ["李四", 85, "#ERROR:#DIV/0!", "主页"],
        [null, "#ERROR:#DIV/0!", null, null],
      ],
    });
    // The used range of the first sheet, and of an empty one: A1:A1 with one null.
    expect(await json("excel_read_cells", { path: "成绩.xlsx" })).toMatchObject({ range: "A1:D5", rowCount: 5, colCount: 4 });
    expect(await json("excel_read_cells", { path: "成绩.xlsx", sheet: "空表" })).toEqual({
      sheet: "空表",
      range: "A1:A1",
      rowCount: 1,
      colCount: 1,
      rows: [[null]],
    });
  });

  it.each([
    [{ path: "成绩.xlsx", range: "B2:A1" }, "range 起止颠倒:B2:A1"],
    [{ path: "成绩.xlsx", range: "A1:OJ300" }, "range 太大:120000 cells > 10 万上限,分批读"],
    [{ path: "成绩.xlsx", range: "A1" }, "range 格式错(应为 A1:C10):A1"],
    [{ path: "成绩.xlsx", sheet: "没有" }, "sheet 不存在:没有"],
    [{ path: "  " }, "path 不能为空"],
    [{ path: "../成绩.xlsx" }, "非法路径(越界 / 含 ..):../成绩.xlsx"],
    [{ path: "library/x.xlsx" }, "library 中找不到「x.xlsx」"],
  ])("refuses %o", async (input, message) => {
    expect(await run("excel_read_cells", input)).toMatchObject({ text: message, isError: true });
  });

  it("a file that is not a workbook fails with the reader's message", async () => {
    writeFileSync(join(h.root, "坏.xlsx"), "not a zip");
    const r = await run("excel_get_metadata", { path: "坏.xlsx" });
    expect(r.isError).toBe(true);
    expect(r.text.length).toBeGreaterThan(0);
  });

  it("stops between rows once the turn is cancelled", async () => {
    const controller = new AbortController();
    controller.abort();
    const r = await run("excel_read_cells", { path: "成绩.xlsx" }, toolContext({ signal: controller.signal }));
    expect(r).toMatchObject({ text: "cancelled", isError: true });
  });

  it("a workbook without sheets has nothing to read", async () => {
    await new ExcelJS.Workbook().xlsx.writeFile(join(h.root, "无表.xlsx"));
    expect(await run("excel_read_cells", { path: "无表.xlsx" })).toMatchObject({ text: "工作簿没有任何 sheet", isError: true });
    expect(await json("excel_get_metadata", { path: "无表.xlsx" })).toMatchObject({ sheet_count: 0, sheets: [] });
  });

  it.each([
    ["excel_export", { title: "取消的导出", sheets: [{ name: "a", columns: [{ header: "x" }], rows: [["1"]] }] }, "取消的导出.xlsx"],
    ["excel_modify", { source_path: "成绩.xlsx", output_name: "取消的修改", operations: [{ type: "add_sheet", name: "新" }] }, "取消的修改.xlsx"],
  ])("%s stops once the turn is cancelled and writes nothing", async (name, input, file) => {
    const before = readFileSync(join(h.root, "成绩.xlsx"));
    const controller = new AbortController();
    controller.abort();
    expect(await run(name, input, toolContext({ signal: controller.signal }))).toMatchObject({ text: "cancelled", isError: true });
    expect(existsSync(join(h.root, file))).toBe(false);
    expect(readFileSync(join(h.root, "成绩.xlsx")).equals(before)).toBe(true);
  });

  it("describes sheets, states, ranges and merges", async () => {
    const meta = await json("excel_get_metadata", { path: "成绩.xlsx" });
    expect(meta).toMatchObject({ sheet_count: 3, creator: "教务处", created: "2024-09-01T08:00:00.000Z" });
    expect(meta.sheets).toEqual([
      { name: "成绩", sheet_id: 1, state: "visible", row_count: 5, col_count: 4, data_range: "A1:D5", merged_ranges: ["A5:B5"], columns: [] },
      { name: "空表", sheet_id: 2, state: "visible", row_count: 0, col_count: 0, data_range: null, merged_ranges: [], columns: [] },
      { name: "隐藏", sheet_id: 3, state: "hidden", row_count: 0, col_count: 0, data_range: null, merged_ranges: [], columns: [] },
    ]);
  });

  it("reads an absolute path outside the working folder once its folder is granted", async () => {
    const outside = join(requireHosts().home, uniqueId("外部资料"));
    mkdirSync(outside, { recursive: true });
    const file = join(outside, "名单.xlsx");
    const wb = new ExcelJS.Workbook();
    wb.addWorksheet("名单").addRow(["王五", 3]);
    await wb.xlsx.writeFile(file);
    expect(await json("excel_read_cells", { path: file })).toMatchObject({ sheet: "名单", rows: [["王五", 3]] });
  });

  it("resolves library/<name> to the newest item of that name: its file, or its blob", async () => {
    const name = `${uniqueId("题库")}.xlsx`;
    const wb = new ExcelJS.Workbook();
    wb.addWorksheet("题目").addRow(["来自 blob"]);
    const hash = await blobs.putBytes(new Uint8Array(await wb.xlsx.writeBuffer()));
    await library.insertItem({ displayName: name, blobHash: "0".repeat(64), mimeType: "x", sizeBytes: 1 });
    await new Promise((r) => setTimeout(r, 5));
    await library.insertItem({ displayName: name, blobHash: hash, mimeType: "x", sizeBytes: 1 });
    expect(await json("excel_read_cells", { path: `library/${name}` })).toMatchObject({ rows: [["来自 blob"]] });

    const lost = `${uniqueId("丢失")}.xlsx`;
    await library.insertItem({ displayName: lost, blobHash: "f".repeat(64), mimeType: "x", sizeBytes: 1 });
    expect(await run("excel_read_cells", { path: `library\\${lost}` })).toMatchObject({
      text: `「${lost}」文件丢失(BlobStore 找不到)`,
      isError: true,
    });
    const bare = `${uniqueId("无源")}.xlsx`;
    await library.insertItem({ displayName: bare, blobHash: "", mimeType: "x", sizeBytes: 1 });
    expect(await run("excel_get_metadata", { path: `library/${bare}` })).toMatchObject({
      text: `「${bare}」没有 blobHash 也没有 localPath`,
      isError: true,
    });
    const local = `${uniqueId("本地")}.xlsx`;
    await library.insertItem({ displayName: local, blobHash: "", mimeType: "x", sizeBytes: 1, localPath: join(h.root, "成绩.xlsx") });
    expect(await json("excel_get_metadata", { path: `library/${local}` })).toMatchObject({ creator: "教务处" });
  });

  it("exports sheets of text cells: default widths, cut rows and names, a bold header", async () => {
    const longName = "一二三四五六七八九十".repeat(4);
    const result = await json("excel_export", {
      title: "月考:成绩",
      author: " 王老师 ",
      sheets: [
        {
          name: longName,
          columns: [{ header: "学号", width: 0 }, { header: "姓名", width: 20 }, { header: "备注" }],
          rows: [["001", "张三", "良好", "多余"], ["002"]],
        },
        { name: "空", columns: [{ header: "列" }] },
      ],
    });
    const file = join(h.root, "月考_成绩.xlsx");
    expect(result).toEqual({
      path: "月考_成绩.xlsx",
      file_name: "月考_成绩.xlsx",
      mime_type: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      size_bytes: readFileSync(file).length,
      abs_path: file,
    });
    const seen = openpyxl(
      file,
      [
        "ws = wb.worksheets[0]",
        "out['rows'] = [list(r) for r in ws.iter_rows(values_only=True)]",
        "out['widths'] = [ws.column_dimensions[c].width for c in 'ABC']",
        "out['bold'] = [ws.cell(1, 1).font.b, ws.cell(2, 1).font.b]",
        "out['creator'] = wb.properties.creator",
      ].join("\n"),
    );
    expect(seen).toEqual({
      sheets: [longName.slice(0, 31), "空"],
      rows: [
        ["学号", "姓名", "备注"],
        ["001", "张三", "良好"],
        ["002", "", ""],
      ],
      widths: [12, 20, 12],
      bold: [true, false],
      creator: "王老师",
    });
  });

  it.each([
    [{ title: " ", sheets: [{ name: "a", columns: [{ header: "x" }] }] }, "title 不能为空"],
    [{ title: "t", sheets: [{ name: "a", columns: [{ header: "x" }] }, { name: "b", columns: [] }] }, "InputValidationError"],
  ])("export refuses %o", async (input, message) => {
    const r = await run("excel_export", input);
    expect(r.isError).toBe(true);
    expect(r.text).toContain(message);
  });

  /** A small source workbook for the edits. */
  async function editSource(name: string): Promise<string> {
    const wb = new ExcelJS.Workbook();
    const s = wb.addWorksheet("数据");
    s.addRow(["a", "b", "c"]);
    s.addRow([1, 2, 3]);
    s.addRow([4, 5, 6]);
    s.getColumn(1).width = 14;
    s.getRow(2).height = 30;
    s.getCell("A2").font = { italic: true };
    s.mergeCells("A4:B4");
    wb.addWorksheet("旧表");
    const file = join(h.root, name);
    await wb.xlsx.writeFile(file);
    return file;
  }

  // [operation, what openpyxl then shows of the output, expected]
  const EDITS: [Record<string, unknown>, string, unknown][] = [
    [
      { type: "set_cells", sheet: "数据", cells: [{ address: "a1", value: "甲" }, { address: "D2", value: 1.5 }, { address: "B3", value: true }, { address: "C3", value: null }] },
      "out['v'] = [ws['A1'].value, ws['D2'].value, ws['B3'].value, ws['C3'].value]",
      ["甲", 1.5, true, null],
    ],
    [{ type: "apply_formula", sheet: "数据", cell: "D2", formula: "=SUM(A2:C2)" }, "out['v'] = ws['D2'].value", "=SUM(A2:C2)"],
    [
      { type: "format_range", sheet: "数据", range: "A2:B2", font: { bold: true, color: { argb: "FF0000FF" } }, fill: { color: "#FF0000" }, alignment: { horizontal: "center" } },
      "out['v'] = [ws['A2'].font.b, ws['A2'].font.i, ws['B2'].fill.fgColor.rgb, ws['B2'].fill.fill_type, ws['A2'].alignment.horizontal]",
      [true, true, "FFFF0000", "solid", "center"],
    ],
    [{ type: "merge_cells", sheet: "数据", range: "A1:C1" }, "out['v'] = sorted(str(r) for r in ws.merged_cells.ranges)", ["A1:C1", "A4:B4"]],
    [{ type: "unmerge_cells", sheet: "数据", range: "A4:B4" }, "out['v'] = [str(r) for r in ws.merged_cells.ranges]", []],
    [{ type: "insert_rows", sheet: "数据", before_row: 2, count: 2 }, "out['v'] = [ws['A2'].value, ws['A3'].value, ws['A4'].value]", [null, null, 1]],
    [{ type: "insert_columns", sheet: "数据", before_col: "A" }, "out['v'] = [ws['A1'].value, ws['B1'].value]", [null, "a"]],
    [{ type: "delete_rows", sheet: "数据", start_row: 1 }, "out['v'] = [ws['A1'].value, ws['A2'].value]", [1, 4]],
    [{ type: "delete_columns", sheet: "数据", start_col: 1, count: 2 }, "out['v'] = [ws['A1'].value, ws['A2'].value]", ["c", 3]],
    [
      { type: "copy_range", sheet: "数据", source_range: "A2:B3", target_address: "E5" },
      "out['v'] = [ws['E5'].value, ws['F5'].value, ws['E6'].value, ws['F6'].value, ws['E5'].font.i]",
      [1, 2, 4, 5, true],
    ],
    [{ type: "set_column_width", sheet: "数据", col: "C", width: 33 }, "out['v'] = ws.column_dimensions['C'].width", 33],
    [{ type: "set_row_height", sheet: "数据", row: 3, height: 42 }, "out['v'] = ws.row_dimensions[3].height", 42],
    [{ type: "add_sheet", name: "新表".repeat(20), before: "数据" }, "out['v'] = None", null],
    [{ type: "delete_sheet", name: "旧表" }, "out['v'] = None", null],
    [{ type: "rename_sheet", name: "数据", new_name: "结果" }, "out['v'] = None", null],
    [
      { type: "copy_sheet", source_name: "数据", new_name: "副本" },
      "c = wb['副本']\nout['v'] = [c['A2'].value, c['C3'].value, c.column_dimensions['A'].width, c.row_dimensions[2].height, c['A2'].font.i, [str(r) for r in c.merged_cells.ranges]]",
      [1, 6, 14, 30, true, []],
    ],
  ];
  const SHEETS_AFTER: Record<string, string[]> = {
    add_sheet: ["数据", "旧表", "新表".repeat(20).slice(0, 31)],
    delete_sheet: ["数据"],
    rename_sheet: ["结果", "旧表"],
    copy_sheet: ["数据", "旧表", "副本"],
  };

  it.each(EDITS)("excel_modify %o", async (operation, probe, expected) => {
    const type = operation.type as string;
    const source = await editSource(`源-${type}.xlsx`);
    const before = readFileSync(source);
    const result = await json("excel_modify", { source_path: `源-${type}.xlsx`, output_name: `改-${type}`, operations: [operation] });
    const out = join(h.root, `改-${type}.xlsx`);
    expect(result).toEqual({
      path: `改-${type}.xlsx`,
      file_name: `改-${type}.xlsx`,
      mime_type: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      size_bytes: readFileSync(out).length,
      ops_applied: [type],
      abs_path: out,
    });
    expect(readFileSync(source).equals(before)).toBe(true);
    const seen = openpyxl(out, `ws = wb.worksheets[0]\n${probe}`) as { sheets: string[]; v: unknown };
    expect(seen.v).toEqual(expected);
    expect(seen.sheets).toEqual(SHEETS_AFTER[type] ?? ["数据", "旧表"]);
  });

  it("applies a batch in order and keeps an upper-case extension", async () => {
    await editSource("批量.xlsx");
    const result = await json("excel_modify", {
      source_path: join(h.root, "批量.xlsx"),
      output_name: "结果.XLSX",
      operations: [
        { type: "add_sheet", name: "汇总" },
        { type: "set_cells", sheet: "汇总", cells: [{ address: "A1", value: "总分" }] },
        { type: "apply_formula", sheet: "汇总", cell: "B1", formula: "SUM(数据!A2:C3)" },
      ],
    });
    expect(result).toMatchObject({ file_name: "结果.XLSX", ops_applied: ["add_sheet", "set_cells", "apply_formula"] });
    expect(openpyxl(join(h.root, "结果.XLSX"), "out['v'] = [wb['汇总']['A1'].value, wb['汇总']['B1'].value]")).toMatchObject({
      v: ["总分", "=SUM(数据!A2:C3)"],
    });
  });

  it.each([
    [[{ type: "set_cells", sheet: "数据", cells: [] }, { type: "add_sheet", name: "x" }, { type: "set_cells", sheet: "幽灵", cells: [] }], "operations[2] (set_cells) 失败:sheet 不存在:幽灵"],
    [[{ sheet: "数据" }], "operations[0].type 不能为空"],
    [[{ type: "create_chart", sheet: "数据" }], "operations[0] (create_chart) 失败:不支持创建图表"],
    [[{ type: "pivot", sheet: "数据" }], "operations[0] (pivot) 失败:未知 op type:pivot"],
    [[{ type: "set_cells", cells: [] }], "operations[0] (set_cells) 失败:缺 sheet 名"],
    [[{ type: "set_cells", sheet: "数据", cells: {} }], "operations[0] (set_cells) 失败:cells 必须是数组"],
    [[{ type: "set_cells", sheet: "数据", cells: [{ value: 1 }] }], "operations[0] (set_cells) 失败:cell.address 不能为空"],
    [[{ type: "set_cells", sheet: "数据", cells: [{ address: "A1", value: 1 }, { address: "1A", value: 2 }] }], "operations[0] (set_cells) 失败:cell 地址格式错(应为 A1):1A"],
    [[{ type: "apply_formula", sheet: "数据", cell: "A1", formula: "" }], "operations[0] (apply_formula) 失败:cell 和 formula 不能为空"],
    [[{ type: "format_range", sheet: "数据", range: "" }], "operations[0] (format_range) 失败:range 不能为空"],
    [[{ type: "format_range", sheet: "数据", range: "C3:A1" }], "operations[0] (format_range) 失败:range 起止颠倒:C3:A1"],
    [[{ type: "insert_rows", sheet: "数据", before_row: 0 }], "operations[0] (insert_rows) 失败:before_row 必须是 ≥1 的整数"],
    [[{ type: "insert_columns", sheet: "数据", before_col: "1A" }], "operations[0] (insert_columns) 失败:before_col 不合法"],
    [[{ type: "copy_range", sheet: "数据", source_range: "A1:B2", target_address: "" }], "operations[0] (copy_range) 失败:source_range 和 target_address 不能为空"],
    [[{ type: "copy_range", sheet: "数据", source_range: "A1:B2", target_address: "Z" }], "operations[0] (copy_range) 失败:cell 地址格式错(应为 A1):Z"],
    [[{ type: "set_column_width", sheet: "数据", col: 1, width: 0 }], "operations[0] (set_column_width) 失败:width 必须 > 0"],
    [[{ type: "set_row_height", sheet: "数据", row: 1.5, height: 10 }], "operations[0] (set_row_height) 失败:row 必须是 ≥1 的整数"],
    [[{ type: "set_row_height", sheet: "数据", row: 1, height: -1 }], "operations[0] (set_row_height) 失败:height 必须 > 0"],
    [[{ type: "add_sheet", name: "旧表" }], "operations[0] (add_sheet) 失败:sheet 已存在:旧表"],
    [[{ type: "add_sheet", name: " " }], "operations[0] (add_sheet) 失败:name 不能为空"],
    [[{ type: "rename_sheet", name: "数据", new_name: "" }], "operations[0] (rename_sheet) 失败:new_name 不能为空"],
    [[{ type: "rename_sheet", name: "数据", new_name: "旧表" }], "operations[0] (rename_sheet) 失败:sheet 已存在:旧表"],
    [[{ type: "copy_sheet", source_name: "数据", new_name: "旧表" }], "operations[0] (copy_sheet) 失败:sheet 已存在:旧表"],
    [[{ type: "delete_sheet" }], "operations[0] (delete_sheet) 失败:缺 sheet 名"],
  ])("a failing batch writes nothing: %j", async (operations, message) => {
    await editSource("回滚源.xlsx");
    const output = uniqueId("不该出现");
    const r = await run("excel_modify", { source_path: "回滚源.xlsx", output_name: output, operations });
    expect(r.isError).toBe(true);
    expect(r.text.startsWith(message), r.text).toBe(true);
    expect(existsSync(join(h.root, `${output}.xlsx`))).toBe(false);
  });

  it.each([
    [{ source_path: " ", output_name: "x", operations: [{ type: "add_sheet", name: "a" }] }, "source_path 不能为空"],
    [{ source_path: "回滚源.xlsx", output_name: " ", operations: [{ type: "add_sheet", name: "a" }] }, "output_name 不能为空"],
    [{ source_path: "没有.xlsx", output_name: "x", operations: [{ type: "add_sheet", name: "a" }] }, ""],
  ])("modify refuses %o", async (input, message) => {
    const before = readdirSync(h.root).length;
    const r = await run("excel_modify", input);
    expect(r.isError).toBe(true);
    expect(r.text.startsWith(message)).toBe(true);
    expect(readdirSync(h.root)).toHaveLength(before);
  });

  it("an output that names the source replaces it", async () => {
    await editSource("同名.xlsx");
    await json("excel_modify", { source_path: "同名.xlsx", output_name: "同名", operations: [{ type: "rename_sheet", name: "数据", new_name: "改名" }] });
    expect(openpyxl(join(h.root, "同名.xlsx"), "")).toEqual({ sheets: ["改名", "旧表"] });
  });
});
