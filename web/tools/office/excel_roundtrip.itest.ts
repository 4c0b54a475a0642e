// A user's workbook, as openpyxl or LibreOffice saved it, through the spreadsheet tools and
// back: what the workbook component does not read or write the way those programs store it
// (notes, the autofilter's hidden name, local and formula names) is kept, as openpyxl and
// LibreOffice read the written file.
import { execFile } from "node:child_process";
import { copyFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { beforeAll, describe, expect, it } from "vitest";
import { integrationHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { caseWorkbooks, type CaseWorkbook, libreOffice, NO_SOFFICE, openpyxl, PYTHON, sofficeInstalled, type WorkbookCase } from "../../test/workbook_probes";
import { excelToolsHarness, type ExcelToolsHarness } from "./excel_itest_harness";

const enabled = integrationHosts() !== null;

// Notes on two sheets: plain texts (no formatted runs), one on a cell without a value.
const NOTES = `
import sys, openpyxl
from openpyxl.comments import Comment
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "名单"
for i, (n, s) in enumerate([("姓名", "分数"), ("张三", 90), ("李四", 55), ("王五", 75)], start=1):
    ws[f"A{i}"] = n
    ws[f"B{i}"] = s
ws["A2"].comment = Comment("班长", "老师")
ws["B3"].comment = Comment("补考 & 复查", "老师")
other = wb.create_sheet("备注")
other["A1"] = "说明"
other["C3"].comment = Comment("空格子的批注", "老师")
wb.save(sys.argv[1])
`;

// On the second sheet: an autofilter (with its hidden name, as openpyxl writes it), a range
// name and a print area of two areas.
const FILTER = `
import sys, openpyxl
from openpyxl.workbook.defined_name import DefinedName
wb = openpyxl.Workbook()
wb.active.title = "其他"
ws = wb.create_sheet("名单")
for i, (n, s) in enumerate([("姓名", "分数"), ("张三", 90), ("李四", 55), ("王五", 75), ("赵六", 40)], start=1):
    ws[f"A{i}"] = n
    ws[f"B{i}"] = s
ws.auto_filter.ref = "A1:B5"
wb.defined_names.append(DefinedName("分数", attr_text="名单!$B$2:$B$5"))
ws.print_area = ["A1:B5", "D1:E2"]
wb.save(sys.argv[1])
`;

// Names of both scopes: one name local to each of two sheets, a constant, a formula, a
// range, a hidden name with a comment, and formulas using them.
const NAMES = `
import sys, openpyxl
from openpyxl.workbook.defined_name import DefinedName
wb = openpyxl.Workbook()
a = wb.active
a.title = "一月"
for i, x in enumerate([10, 20, 30], start=1):
    a[f"A{i}"] = x
a["C1"] = "=税率*2"
b = wb.create_sheet("二月")
b["A1"] = 5
b["C1"] = "=税率*2"
b["C2"] = "=合计+底数"
for name, scope, text, extra in [
    ("税率", 0, "13", {}),
    ("税率", 1, "6", {}),
    ("底数", None, "7", {"hidden": True, "comment": "固定值"}),
    ("合计", None, "SUM(一月!$A$1:$A$3)", {}),
    ("区域", None, "一月!$A$1:$A$3", {}),
]:
    wb.defined_names.append(DefinedName(name, localSheetId=scope, attr_text=text, **extra))
wb.save(sys.argv[1])
`;

// A table with a style, formulas in it naming its own row's cells and one beside it
// summing a column, all by structured references.
const TABLE = `
import sys, openpyxl
from openpyxl.worksheet.table import Table, TableStyleInfo
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "销售"
ws.append(["产品", "数量", "单价", "金额"])
for p, q, u in [("甲", 2, 10), ("乙", 3, 20), ("丙", 5, 7)]:
    ws.append([p, q, u, "=销售表[[#This Row],[数量]]*销售表[[#This Row],[单价]]"])
ws["F1"] = "合计"
ws["F2"] = "=SUM(销售表[金额])"
table = Table(displayName="销售表", ref="A1:D4")
table.tableStyleInfo = TableStyleInfo(name="TableStyleMedium9", showRowStripes=True)
ws.add_table(table)
wb.save(sys.argv[1])
`;

const NOTES_PROBE = `
out["notes"] = sorted(f"{ws.title}!{c.coordinate} {c.comment.text.strip()}" for ws in wb for row in ws.iter_rows() for c in row if c.comment)
`;

const FILTER_PROBE = `
ws = wb["名单"]
out["filter"] = ws.auto_filter.ref
# openpyxl drops the filter's name on reading: it is read from the part itself.
import re, zipfile
book = zipfile.ZipFile(sys.argv[1]).read("xl/workbook.xml").decode()
attr = lambda tag, a: (re.search(rf'\\s{a}="([^"]*)"', tag) or [None, None])[1]
out["local"] = sorted(f"{attr(t, 'name')} {attr(t, 'localSheetId')} {attr(t, 'hidden')} {x.replace(chr(39), '')}" for t, x in re.findall(r"<definedName(\\s[^>]*)>([^<]*)</definedName>", book) if attr(t, "name") == "_xlnm._FilterDatabase")
out["names"] = sorted(f"{d.name} {d.attr_text}" for d in wb.defined_names.definedName if d.localSheetId is None)
out["print"] = [a.split("!")[-1] for a in (ws.print_area or [])]
`;

const TABLE_PROBE = `
ws = wb["销售"]
t = ws.tables["销售表"]
out["table"] = [t.ref, t.headerRowCount, [c.name for c in t.tableColumns], t.tableStyleInfo.name if t.tableStyleInfo else None]
# The filter buttons hidden: a column the filter does not list shows its button.
out["hidden"] = [c.hiddenButton for c in t.autoFilter.filterColumn if c.hiddenButton]
out["cells"] = [ws[a].value for a in ("B2", "D2", "D4", "F2")]
`;

const NAMES_PROBE = `
out["names"] = sorted(f"{d.name} {d.localSheetId} {d.attr_text} {bool(d.hidden)} {d.comment}" for d in wb.defined_names.definedName)
out["values"] = [wb["一月"]["C1"].value, wb["二月"]["C1"].value, wb["二月"]["C2"].value]
`;

describe.skipIf(!enabled)(`a user's workbook kept through the spreadsheet tools${skipReason()}`, () => {
  let h: ExcelToolsHarness["h"];
  let json: ExcelToolsHarness["json"];
  /** What each case below writes, as written and as LibreOffice reads it or computes it. */
  let workbook: (key: unknown) => CaseWorkbook;

  beforeAll(async () => {
    ({ h, json } = await excelToolsHarness());
    // Written beside the event loop, which keeps answering the host's connection meanwhile.
    await Promise.all(
      (
        [
          ["批注.xlsx", NOTES],
          ["筛选.xlsx", FILTER],
          ["名称.xlsx", NAMES],
          ["表格.xlsx", TABLE],
        ] as const
      ).map(([name, script]) => promisify(execFile)(PYTHON, ["-c", script, join(h.root, name)])),
    );
    if (sofficeInstalled) {
      // The same notes as LibreOffice stores them: other part names, and no cell for a note on
      // an empty one; and the table as LibreOffice stores it: without a style of its own.
      const sources = ["批注", "表格"];
      const converted = await libreOffice(
        sources.map((name) => join(h.root, `${name}.xlsx`)),
        h.root,
      );
      sources.forEach((name, i) => copyFileSync(converted[i]!, join(h.root, `${name}-lo.xlsx`)));
    }
    const tableEdit = [{ type: "set_cells", sheet: "销售", cells: [{ address: "B2", value: 4 }] }];
    workbook = await caseWorkbooks<unknown>(
      [
        // Without LibreOffice there is no "-lo" source: those cases' tests stop before they look.
        ...NOTE_CASES.filter(([source]) => sofficeInstalled || !source.endsWith("-lo.xlsx")).map(
          ([source, operations]): WorkbookCase<unknown> => [operations, () => modify(source, operations)],
        ),
        ...FILTER_CASES.map(([operations]): WorkbookCase<unknown> => [operations, () => modify("筛选.xlsx", operations)]),
        ...NAME_CASES.map(([operations]): WorkbookCase<unknown> => [operations, () => modify("名称.xlsx", operations)]),
        ...TABLE_CASES.filter(([source]) => sofficeInstalled || !source.endsWith("-lo.xlsx")).map(
          ([source]): WorkbookCase<unknown> => [source, () => modify(source, tableEdit)],
        ),
      ],
      h.root,
    );
  }, 300_000);

  const modify = async (source: string, operations: Record<string, unknown>[]) => {
    const output = uniqueId("改");
    await json("excel_modify", { source_path: source, output_name: output, operations });
    return join(h.root, `${output}.xlsx`);
  };

  // [source, operations, notes afterwards]
  const NOTE_CASES: [string, Record<string, unknown>[], string[]][] = [
    [
      "批注.xlsx",
      [{ type: "set_cells", sheet: "名单", cells: [{ address: "C1", value: "备注" }] }],
      ["名单!A2 班长", "名单!B3 补考 & 复查", "备注!C3 空格子的批注"],
    ],
    [
      "批注.xlsx",
      [{ type: "insert_rows", sheet: "名单", before_row: 3 }],
      ["名单!A2 班长", "名单!B4 补考 & 复查", "备注!C3 空格子的批注"],
    ],
    [
      "批注-lo.xlsx",
      [{ type: "set_cells", sheet: "名单", cells: [{ address: "C1", value: "备注" }] }],
      ["名单!A2 班长", "名单!B3 补考 & 复查", "备注!C3 空格子的批注"],
    ],
    [
      "批注-lo.xlsx",
      [{ type: "delete_rows", sheet: "名单", start_row: 2 }],
      ["名单!B2 补考 & 复查", "备注!C3 空格子的批注"],
    ],
  ];

  it.each(NOTE_CASES)(`%s opens, reads and is modified with its notes kept: %o${NO_SOFFICE}`, async (source, operations, notes) => {
    if (source.endsWith("-lo.xlsx") && !sofficeInstalled) return;
    expect((await json("excel_read_cells", { path: source, sheet: "名单", range: "A1:B2" })).rows).toEqual([
      ["姓名", "分数"],
      ["张三", 90],
    ]);
    const { written: out, computed } = workbook(operations);
    expect(openpyxl(out, NOTES_PROBE).notes).toEqual(notes);
    if (sofficeInstalled) expect(openpyxl(computed!, NOTES_PROBE).notes).toEqual(notes);
  });

  // [operations, what openpyxl reads of the filter and names afterwards]
  const FILTER_CASES: [Record<string, unknown>[], Record<string, unknown>][] = [
    [
      [{ type: "set_cells", sheet: "名单", cells: [{ address: "C1", value: "备注" }] }],
      { filter: "A1:B5", local: ["_xlnm._FilterDatabase 1 1 名单!$A$1:$B$5"], names: ["分数 名单!$B$2:$B$5"], print: ["$A$1:$B$5", "$D$1:$E$2"] },
    ],
    [
      [{ type: "insert_rows", sheet: "名单", before_row: 3, count: 2 }],
      { filter: "A1:B7", local: ["_xlnm._FilterDatabase 1 1 名单!$A$1:$B$7"], names: ["分数 名单!$B$2:$B$7"], print: ["$A$1:$B$7", "$D$1:$E$2"] },
    ],
    [
      // The sheet before it goes: the filter's name follows its sheet to the front.
      [
        { type: "add_sheet", name: "首页" },
        { type: "delete_sheet", name: "其他" },
      ],
      { filter: "A1:B5", local: ["_xlnm._FilterDatabase 0 1 名单!$A$1:$B$5"], names: ["分数 名单!$B$2:$B$5"], print: ["$A$1:$B$5", "$D$1:$E$2"] },
    ],
  ];

  it.each(FILTER_CASES)(`the autofilter keeps its name on its sheet and the print area all its areas, for LibreOffice too: %o${NO_SOFFICE}`, async (operations, expected) => {
    const { written: out, computed } = workbook(operations);
    expect(openpyxl(out, FILTER_PROBE)).toEqual(expected);
    if (!sofficeInstalled) return;
    const again = openpyxl(computed!, FILTER_PROBE);
    expect(again.filter).toBe(expected.filter);
    expect(again.names).toEqual(expected.names);
    expect(again.print).toEqual(expected.print);
    // LibreOffice writes the hidden name back with "true" for "1".
    expect(again.local).toEqual((expected.local as string[]).map((l) => l.replace(" 1 名单", " true 名单")));
  });

  // [operations, the names (name, sheet index, text, hidden, comment) afterwards, the values LibreOffice computes]
  const NAME_CASES: [Record<string, unknown>[], string[], unknown[]][] = [
    [
      [{ type: "set_cells", sheet: "一月", cells: [{ address: "A3", value: 70 }] }],
      [
        "区域 None 一月!$A$1:$A$3 False None",
        "合计 None SUM(一月!$A$1:$A$3) False None",
        "底数 None 7 True 固定值",
        "税率 0 13 False None",
        "税率 1 6 False None",
      ],
      [26, 12, 107],
    ],
    [
      [{ type: "insert_rows", sheet: "一月", before_row: 2 }],
      [
        "区域 None 一月!$A$1:$A$4 False None",
        "合计 None SUM(一月!$A$1:$A$4) False None",
        "底数 None 7 True 固定值",
        "税率 0 13 False None",
        "税率 1 6 False None",
      ],
      [26, 12, 67],
    ],
    [
      [{ type: "delete_rows", sheet: "一月", start_row: 2 }],
      [
        "区域 None 一月!$A$1:$A$2 False None",
        "合计 None SUM(一月!$A$1:$A$2) False None",
        "底数 None 7 True 固定值",
        "税率 0 13 False None",
        "税率 1 6 False None",
      ],
      [26, 12, 47],
    ],
  ];

  it.each(NAME_CASES)(`local, constant and formula names are kept in their scopes: %o${NO_SOFFICE}`, async (operations, names, values) => {
    const { written: out, computed } = workbook(operations);
    expect(openpyxl(out, NAMES_PROBE).names).toEqual(names);
    if (!sofficeInstalled) return;
    expect(openpyxl(computed!, NAMES_PROBE, true).values).toEqual(values);
  });

  // [source, the table's style there]
  const TABLE_CASES: [string, string | null][] = [
    ["表格.xlsx", "TableStyleMedium9"],
    ["表格-lo.xlsx", null],
  ];

  it.each(TABLE_CASES)(`%s with a table opens, reads and is modified with the table and its formulas kept${NO_SOFFICE}`, async (source, style) => {
    if (source.endsWith("-lo.xlsx") && !sofficeInstalled) return;
    expect((await json("excel_read_cells", { path: source, sheet: "销售", range: "A1:C2" })).rows).toEqual([
      ["产品", "数量", "单价"],
      ["甲", 2, 10],
    ]);
    const { written: out, computed } = workbook(source);
    const rowFormula = "=销售表[[#This Row],[数量]]*销售表[[#This Row],[单价]]";
    expect(openpyxl(out, TABLE_PROBE)).toEqual({
      table: ["A1:D4", 1, ["产品", "数量", "单价", "金额"], style],
      hidden: [],
      cells: [4, rowFormula, rowFormula, "=SUM(销售表[金额])"],
    });
    if (!sofficeInstalled) return;
    // LibreOffice computes the formulas anew from their structured references.
    expect(openpyxl(computed!, TABLE_PROBE, true).cells).toEqual([4, 40, 35, 135]);
  });
});
