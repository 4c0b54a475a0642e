// The spreadsheet tools on a workbook another program wrote (openpyxl: a merged title, a
// style record shared by cells far apart, dates, formulas on two sheets), with what they
// write checked by openpyxl and by LibreOffice, which opens the result and computes every
// formula anew.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { integrationHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { caseWorkbooks, type CaseWorkbook, NO_SOFFICE, openpyxl, PYTHON, sofficeInstalled, type WorkbookCase } from "../../test/workbook_probes";
import { excelToolsHarness, type ExcelToolsHarness } from "./excel_itest_harness";

const enabled = integrationHosts() !== null;

const FIXTURE = `
import sys, datetime, openpyxl
from openpyxl.styles import Font, Alignment
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "成绩"
ws["A1"] = "期末成绩"
ws["A1"].font = Font(bold=True)
ws["A1"].alignment = Alignment(horizontal="center")
ws.merge_cells("A1:E1")
for c, h in zip("ABCDE", ["姓名", "日期", "语文", "数学", "总分"]):
    ws[c + "2"] = h
rows = [("张三", datetime.datetime(2024, 9, 2), 90, 85), ("李四", datetime.datetime(2024, 9, 3), 80, 70), ("王五", datetime.datetime(2024, 9, 4), 75, 95)]
for i, (n, d, a, b) in enumerate(rows, start=3):
    ws[f"A{i}"] = n
    ws[f"B{i}"] = d
    ws[f"C{i}"] = a
    ws[f"D{i}"] = b
    ws[f"E{i}"] = f"=C{i}+D{i}"
ws["A6"] = "合计"
ws.merge_cells("A6:D6")
ws["E6"] = "=SUM(E3:E5)"
# One font, so A3 and A10 share one style record in the file.
bold = Font(bold=True, color="FF1F2328")
ws["A3"].font = bold
ws["A10"] = "备注"
ws["A10"].font = bold
s = wb.create_sheet("汇总")
s["A1"] = "=成绩!E6"
s["A2"] = "=SUM(成绩!C3:C5)"
wb.save(sys.argv[1])
`;

// A sheet whose other features name cells: data validations (one of them on another sheet,
// pointing back), a conditional format with a relative reference, a hyperlink, an
// autofilter, a defined name and a print area.
const FEATURES = `
import sys, openpyxl
from openpyxl.worksheet.datavalidation import DataValidation
from openpyxl.formatting.rule import FormulaRule
from openpyxl.styles import PatternFill
from openpyxl.workbook.defined_name import DefinedName
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "名单"
for c, h in zip("ABCD", ["姓名", "备注", "班级", "分数"]):
    ws[c + "1"] = h
people = [("张三", "a", "一班", 90), ("李四", "b", "二班", 55), ("王五", "c", "一班", 75), ("赵六", "d", "三班", 40), ("钱七", "e", "二班", 88)]
for i, row in enumerate(people, start=2):
    for c, x in zip("ABCD", row):
        ws[f"{c}{i}"] = x
opts = wb.create_sheet("选项")
for i, k in enumerate(["一班", "二班", "三班"], start=1):
    opts[f"A{i}"] = k
for rule, where, sheet in [
    (DataValidation(type="list", formula1="选项!$A$1:$A$3"), "C2:C6", ws),
    (DataValidation(type="whole", operator="between", formula1="0", formula2="100"), "D2:D6", ws),
    (DataValidation(type="custom", formula1="LEN(B2)<=10"), "B2:B6", ws),
    (DataValidation(type="list", formula1="名单!$A$2:$A$6"), "B1", opts),
]:
    rule.add(where)
    sheet.add_data_validation(rule)
ws.conditional_formatting.add("D2:D6", FormulaRule(formula=["$D2<60"], fill=PatternFill("solid", fgColor="FFFF0000")))
ws["A4"].hyperlink = "https://example.com/li"
ws.auto_filter.ref = "A1:D6"
wb.defined_names.append(DefinedName("分数", attr_text="名单!$D$2:$D$6"))
ws.print_area = "A1:D6"
wb.save(sys.argv[1])
`;

/** What openpyxl reads of the features of 名单 (sheet names in ranges without quotes: LibreOffice writes them bare). */
const FEATURES_PROBE = `
ws = wb["名单"]
bare = lambda t: t.replace("'名单'!", "名单!")
out["dv"] = sorted(f"{d.sqref} {d.formula1}" for d in ws.data_validations.dataValidation)
out["dvOther"] = [f"{d.sqref} {d.formula1.upper()}" for d in wb["选项"].data_validations.dataValidation]
out["cf"] = sorted(f"{r.sqref} {x.formula[0]}" for r in ws.conditional_formatting for x in r.rules)
out["links"] = [f"{c.coordinate} {c.hyperlink.target}" for row in ws.iter_rows() for c in row if c.hyperlink]
out["filter"] = ws.auto_filter.ref
out["names"] = sorted(f"{d.name} {bare(d.attr_text)}" for d in wb.defined_names.definedName if not d.name.startswith("_xlnm"))
out["print"] = [bare(a) for a in (ws.print_area or [])]
out["rows"] = [[v(c.value) for c in row] for row in ws.iter_rows(max_col=1)]
`;

interface Features {
  dv: string[];
  dvOther: string[];
  cf: string[];
  links: string[];
  filter: string | null;
  names: string[];
  print: string[];
  rows: (string | null)[][];
}

describe.skipIf(!enabled)(`spreadsheet tools on another program's workbook${skipReason()}`, () => {
  let h: ExcelToolsHarness["h"];
  let json: ExcelToolsHarness["json"];
  const SOURCE = "期末.xlsx";
  const FEATURES_SOURCE = "名单.xlsx";
  const COPY_VALUES = [
    { type: "copy_range", sheet: "成绩", source_range: "A3:D3", target_address: "A12" },
    { type: "copy_sheet", source_name: "成绩", new_name: "副本" },
  ];
  const COPY_FORMULAS = [
    { type: "copy_range", sheet: "成绩", source_range: "A3:E3", target_address: "A12" },
    { type: "copy_range", sheet: "汇总", source_range: "A2:A2", target_address: "B2" },
  ];
  const RENAME = [{ type: "rename_sheet", name: "成绩", new_name: "期末 成绩" }];
  /** The source, and what each case below writes, as written and as LibreOffice computes it. */
  let workbook: (key: unknown) => CaseWorkbook;

  const modify = async (operations: Record<string, unknown>[], source = SOURCE) => {
    const output = uniqueId("改");
    await json("excel_modify", { source_path: source, output_name: output, operations });
    return join(h.root, `${output}.xlsx`);
  };

  beforeAll(async () => {
    ({ h, json } = await excelToolsHarness());
    execFileSync(PYTHON, ["-c", FIXTURE, join(h.root, SOURCE)]);
    execFileSync(PYTHON, ["-c", FEATURES, join(h.root, FEATURES_SOURCE)]);
    workbook = await caseWorkbooks<unknown>(
      [
        [SOURCE, () => Promise.resolve(join(h.root, SOURCE))],
        [COPY_VALUES, () => modify(COPY_VALUES)],
        [COPY_FORMULAS, () => modify(COPY_FORMULAS)],
        [RENAME, () => modify(RENAME)],
        ...FEATURE_SPLICES.map(([operation]): WorkbookCase<unknown> => [operation, () => modify([operation], FEATURES_SOURCE)]),
        ...SPLICES.map(([operation]): WorkbookCase<unknown> => [operation, () => modify([operation])]),
      ],
      h.root,
    );
  }, 300_000);

  it("cells a merged region covers read as empty, as openpyxl and LibreOffice have them", async () => {
    const read = await json("excel_read_cells", { path: SOURCE, range: "A1:E2" });
    expect(read.rows).toEqual([
      ["期末成绩", null, null, null, null],
      ["姓名", "日期", "语文", "数学", "总分"],
    ]);
    expect((await json("excel_read_cells", { path: SOURCE, range: "A6:D6" })).rows).toEqual([["合计", null, null, null]]);
    const probe = "ws = wb['成绩']\nout['rows'] = [[v(c.value) for c in r] for r in ws.iter_rows(min_row=1, max_row=1)] + [[v(c.value) for c in ws[6][:4]]]";
    expect(openpyxl(join(h.root, SOURCE), probe).rows).toEqual([["期末成绩", null, null, null, null], ["合计", null, null, null]]);
    if (sofficeInstalled) {
      expect(openpyxl(workbook(SOURCE).computed!, probe, true).rows).toEqual([
        ["期末成绩", null, null, null, null],
        ["合计", null, null, null],
      ]);
    }
  });

  it("format_range restyles its own cells only, not others of the same style record", async () => {
    const out = await modify([{ type: "format_range", sheet: "成绩", range: "A3:A3", fill: { color: "#FF0000" }, font: { italic: true } }]);
    const seen = openpyxl(
      out,
      "ws = wb['成绩']\nout['v'] = [[ws[a].font.b, bool(ws[a].font.i), ws[a].fill.fill_type, ws[a].fill.fgColor.rgb if ws[a].fill.fill_type else None] for a in ('A3', 'A10')]",
    );
    expect(seen.v).toEqual([
      [true, true, "solid", "FFFF0000"],
      [true, false, null, null],
    ]);
  });

  it("copy_range and copy_sheet keep dates as dates and numbers as numbers", async () => {
    const { written: out, computed } = workbook(COPY_VALUES);
    const probe = "ws = wb['成绩']\nc = wb['副本']\nout['v'] = [[v(x.value) for x in ws[12][:4]], [v(x.value) for x in c[3][:4]], [c['B1'].value, c['A1'].value]]";
    const expected = [
      ["张三", ["date", "2024-09-02T00:00:00"], 90, 85],
      ["张三", ["date", "2024-09-02T00:00:00"], 90, 85],
      [null, "期末成绩"],
    ];
    expect(openpyxl(out, probe).v).toEqual(expected);
    if (sofficeInstalled) expect(openpyxl(computed!, probe, true).v).toEqual(expected);
  });

  it(`copy_range moves a formula's relative references with it${NO_SOFFICE}`, async () => {
    const { written: out, computed } = workbook(COPY_FORMULAS);
    const cells = "out['v'] = [wb['成绩']['E12'].value, wb['汇总']['B2'].value, wb['成绩']['E3'].value]";
    expect(openpyxl(out, cells).v).toEqual(["=C12+D12", "=SUM(成绩!D3:D5)", "=C3+D3"]);
    if (sofficeInstalled) expect(openpyxl(computed!, cells, true).v).toEqual([175, 250, 175]);
  });

  it(`rename_sheet renames the sheet in the formulas, validations and names that point at it${NO_SOFFICE}`, async () => {
    const { written: out, computed } = workbook(RENAME);
    const cells = "out['v'] = [wb.sheetnames, wb['汇总']['A1'].value, wb['汇总']['A2'].value, wb['期末 成绩']['E6'].value]";
    expect(openpyxl(out, cells).v).toEqual([["期末 成绩", "汇总"], "='期末 成绩'!E6", "=SUM('期末 成绩'!C3:C5)", "=SUM(E3:E5)"]);
    if (sofficeInstalled) expect(openpyxl(computed!, cells, true).v).toEqual([["期末 成绩", "汇总"], 495, 245, 495]);

    const output = uniqueId("改名");
    await json("excel_modify", { source_path: FEATURES_SOURCE, output_name: output, operations: [{ type: "rename_sheet", name: "名单", new_name: "花名册" }] });
    const probe = [
      'out["dvOther"] = [f"{d.sqref} {d.formula1}" for d in wb["选项"].data_validations.dataValidation]',
      'out["names"] = sorted(f"{d.name} {d.attr_text}" for d in wb.defined_names.definedName if not d.name.startswith("_xlnm"))',
    ].join("\n");
    expect(openpyxl(join(h.root, `${output}.xlsx`), probe)).toEqual({ dvOther: ["B1 花名册!$A$2:$A$6"], names: ["分数 花名册!$D$2:$D$6"] });
  });

  // [operation, formulas afterwards (cell → text), merged regions of 成绩, values LibreOffice computes]
  const SPLICES: [Record<string, unknown>, Record<string, string>, string[], Record<string, number>][] = [
    [
      { type: "insert_rows", sheet: "成绩", before_row: 3 },
      { "成绩!E7": "=SUM(E4:E6)", "成绩!E4": "=C4+D4", "汇总!A1": "=成绩!E7", "汇总!A2": "=SUM(成绩!C4:C6)" },
      ["A1:E1", "A7:D7"],
      { "成绩!E7": 495, "成绩!E4": 175, "汇总!A1": 495, "汇总!A2": 245 },
    ],
    [
      { type: "insert_rows", sheet: "成绩", before_row: 4, count: 2 },
      { "成绩!E8": "=SUM(E3:E7)", "成绩!E6": "=C6+D6", "汇总!A2": "=SUM(成绩!C3:C7)" },
      ["A1:E1", "A8:D8"],
      { "成绩!E8": 495, "汇总!A1": 495, "汇总!A2": 245 },
    ],
    [
      { type: "delete_rows", sheet: "成绩", start_row: 4 },
      { "成绩!E5": "=SUM(E3:E4)", "成绩!E4": "=C4+D4", "汇总!A1": "=成绩!E5", "汇总!A2": "=SUM(成绩!C3:C4)" },
      ["A1:E1", "A5:D5"],
      { "成绩!E5": 345, "汇总!A1": 345, "汇总!A2": 165 },
    ],
    [
      { type: "insert_columns", sheet: "成绩", before_col: "C" },
      { "成绩!F6": "=SUM(F3:F5)", "成绩!F3": "=D3+E3", "汇总!A1": "=成绩!F6", "汇总!A2": "=SUM(成绩!D3:D5)" },
      ["A1:F1", "A6:E6"],
      { "成绩!F6": 495, "成绩!F3": 175, "汇总!A1": 495, "汇总!A2": 245 },
    ],
    [
      { type: "delete_columns", sheet: "成绩", start_col: "B" },
      { "成绩!D6": "=SUM(D3:D5)", "成绩!D3": "=B3+C3", "汇总!A1": "=成绩!D6", "汇总!A2": "=SUM(成绩!B3:B5)" },
      ["A1:D1", "A6:C6"],
      { "成绩!D6": 495, "汇总!A1": 495, "汇总!A2": 245 },
    ],
  ];

  // [operation, the features of 名单 afterwards]
  const FEATURE_SPLICES: [Record<string, unknown>, Features][] = [
    [
      // Inside every area: each one widens.
      { type: "insert_rows", sheet: "名单", before_row: 4 },
      {
        dv: ["B2:B7 LEN(B2)<=10", "C2:C7 选项!$A$1:$A$3", "D2:D7 0"],
        dvOther: ["B1 名单!$A$2:$A$7"],
        cf: ["D2:D7 $D2<60"],
        links: ["A5 https://example.com/li"],
        filter: "A1:D7",
        names: ["分数 名单!$D$2:$D$7"],
        print: ["$A$1:$D$7"],
        rows: [["姓名"], ["张三"], ["李四"], [null], ["王五"], ["赵六"], ["钱七"]],
      },
    ],
    [
      // Above everything: all of it moves down, relative references in the rules too.
      { type: "insert_rows", sheet: "名单", before_row: 1 },
      {
        dv: ["B3:B7 LEN(B3)<=10", "C3:C7 选项!$A$1:$A$3", "D3:D7 0"],
        dvOther: ["B1 名单!$A$3:$A$7"],
        cf: ["D3:D7 $D3<60"],
        links: ["A5 https://example.com/li"],
        filter: "A2:D7",
        names: ["分数 名单!$D$3:$D$7"],
        print: ["$A$2:$D$7"],
        rows: [[null], ["姓名"], ["张三"], ["李四"], ["王五"], ["赵六"], ["钱七"]],
      },
    ],
    [
      // The first row of the areas: the rules then count from the row that takes its place.
      { type: "delete_rows", sheet: "名单", start_row: 2 },
      {
        dv: ["B2:B5 LEN(B2)<=10", "C2:C5 选项!$A$1:$A$3", "D2:D5 0"],
        dvOther: ["B1 名单!$A$2:$A$5"],
        cf: ["D2:D5 $D2<60"],
        links: ["A3 https://example.com/li"],
        filter: "A1:D5",
        names: ["分数 名单!$D$2:$D$5"],
        print: ["$A$1:$D$5"],
        rows: [["姓名"], ["李四"], ["王五"], ["赵六"], ["钱七"]],
      },
    ],
    [
      { type: "delete_rows", sheet: "名单", start_row: 3, count: 2 },
      {
        dv: ["B2:B4 LEN(B2)<=10", "C2:C4 选项!$A$1:$A$3", "D2:D4 0"],
        dvOther: ["B1 名单!$A$2:$A$4"],
        cf: ["D2:D4 $D2<60"],
        links: [],
        filter: "A1:D4",
        names: ["分数 名单!$D$2:$D$4"],
        print: ["$A$1:$D$4"],
        rows: [["姓名"], ["张三"], ["赵六"], ["钱七"]],
      },
    ],
    [
      // Every row of the areas, up to the sheet's last one: they go, and so do the rows.
      { type: "delete_rows", sheet: "名单", start_row: 2, count: 5 },
      { dv: [], dvOther: ["B1 #REF!"], cf: [], links: [], filter: "A1:D1", names: [], print: ["$A$1:$D$1"], rows: [["姓名"]] },
    ],
    [
      { type: "insert_columns", sheet: "名单", before_col: "C" },
      {
        dv: ["B2:B6 LEN(B2)<=10", "D2:D6 选项!$A$1:$A$3", "E2:E6 0"],
        dvOther: ["B1 名单!$A$2:$A$6"],
        cf: ["E2:E6 $E2<60"],
        links: ["A4 https://example.com/li"],
        filter: "A1:E6",
        names: ["分数 名单!$E$2:$E$6"],
        print: ["$A$1:$E$6"],
        rows: [["姓名"], ["张三"], ["李四"], ["王五"], ["赵六"], ["钱七"]],
      },
    ],
    [
      // The column of the format and the name: both go.
      { type: "delete_columns", sheet: "名单", start_col: "D" },
      {
        dv: ["B2:B6 LEN(B2)<=10", "C2:C6 选项!$A$1:$A$3"],
        dvOther: ["B1 名单!$A$2:$A$6"],
        cf: [],
        links: ["A4 https://example.com/li"],
        filter: "A1:C6",
        names: [],
        print: ["$A$1:$C$6"],
        rows: [["姓名"], ["张三"], ["李四"], ["王五"], ["赵六"], ["钱七"]],
      },
    ],
    [
      { type: "delete_columns", sheet: "名单", start_col: "B", count: 2 },
      {
        dv: ["B2:B6 0"],
        dvOther: ["B1 名单!$A$2:$A$6"],
        cf: ["B2:B6 $B2<60"],
        links: ["A4 https://example.com/li"],
        filter: "A1:B6",
        names: ["分数 名单!$B$2:$B$6"],
        print: ["$A$1:$B$6"],
        rows: [["姓名"], ["张三"], ["李四"], ["王五"], ["赵六"], ["钱七"]],
      },
    ],
  ];

  it.each(FEATURE_SPLICES)(
    `%o moves validations, conditional formats, links, the filter, names and the print area with the cells${NO_SOFFICE}`,
    async (operation, expected) => {
      const { written: out, computed } = workbook(operation);
      expect(openpyxl(out, FEATURES_PROBE)).toEqual(expected);
      if (!sofficeInstalled) return;
      // LibreOffice reads the same features at the same cells (and writes them back), the
      // filter too: it keeps one only with its hidden name local to its sheet.
      expect(openpyxl(computed!, FEATURES_PROBE, true)).toEqual(expected);
    },
  );

  it.each(SPLICES)(`%o moves formulas and merged regions with the cells${NO_SOFFICE}`, async (operation, formulas, merges, values) => {
    const { written: out, computed } = workbook(operation);
    const cells = (keys: string[]) =>
      `out['v'] = {k: wb[k.split('!')[0]][k.split('!')[1]].value for k in ${JSON.stringify(keys)}}\nout['m'] = sorted(str(r) for r in wb['成绩'].merged_cells.ranges)`;
    const written = openpyxl(out, cells(Object.keys(formulas)));
    expect(written.v).toEqual(formulas);
    expect(written.m).toEqual(merges);
    if (!sofficeInstalled) return;
    const recalculated = openpyxl(computed!, cells(Object.keys(values)), true);
    expect(recalculated.v).toEqual(values);
    expect(recalculated.m).toEqual(merges);
  });
});
