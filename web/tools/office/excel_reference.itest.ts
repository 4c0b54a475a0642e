// The spreadsheet tools on a workbook another program wrote (openpyxl: a merged title, a
// style record shared by cells far apart, dates, formulas on two sheets), with what they
// write checked by openpyxl and by LibreOffice, which opens the result and computes every
// formula anew.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { toolContext } from "../../engine/tests/helpers";
import { BlobStore } from "../../library/blob_store";
import { LibraryRepo } from "../../library/library_repo";
import { openDatabase } from "../../shell/db/handle";
import { integrationHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { webHarness } from "../web/itest_harness";
import { createExcelTools } from "./excel_tools";

const enabled = integrationHosts() !== null;
const PYTHON = "/usr/bin/python3";

const sofficeInstalled = (() => {
  try {
    execFileSync("soffice", ["--version"], { stdio: "ignore", timeout: 60_000 });
    return true;
  } catch {
    return false;
  }
})();
const NO_SOFFICE = sofficeInstalled ? "" : " (skipped: soffice is not installed)";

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

/** Runs a probe over the workbook in openpyxl: `wb` is loaded (values as computed with `dataOnly`), `out` is printed as JSON. */
function openpyxl(file: string, probe: string, dataOnly = false): Record<string, unknown> {
  const script = [
    "import json, sys, datetime, openpyxl",
    `wb = openpyxl.load_workbook(sys.argv[1], data_only=${dataOnly ? "True" : "False"})`,
    "out = {}",
    "def v(x):",
    "    return ('date', x.isoformat()) if isinstance(x, datetime.datetime) else x",
    probe,
    "print(json.dumps(out, ensure_ascii=False))",
  ].join("\n");
  return JSON.parse(execFileSync(PYTHON, ["-c", script, file], { encoding: "utf8" })) as Record<string, unknown>;
}

/**
 * The workbook as LibreOffice has it after opening it and computing every formula: it is
 * converted once more, with a profile of its own that recalculates on load.
 */
function libreOffice(file: string, scratch: string): string {
  const profile = join(scratch, "lo-profile");
  mkdirSync(join(profile, "user"), { recursive: true });
  writeFileSync(
    join(profile, "user", "registrymodifications.xcu"),
    [
      '<?xml version="1.0" encoding="UTF-8"?>',
      '<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">',
      '<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>',
      "</oor:items>",
    ].join("\n"),
  );
  const outDir = join(scratch, uniqueId("lo-out"));
  execFileSync("soffice", [`-env:UserInstallation=file://${profile}`, "--headless", "--convert-to", "xlsx", "--outdir", outDir, file], {
    stdio: "ignore",
    timeout: 120_000,
  });
  return join(outDir, basename(file));
}

describe.skipIf(!enabled)(`spreadsheet tools on another program's workbook${skipReason()}`, () => {
  let h: Awaited<ReturnType<typeof webHarness>>;
  let tools: Record<string, ReturnType<typeof createExcelTools>[number]>;
  const SOURCE = "期末.xlsx";

  beforeAll(async () => {
    await openDatabase();
    h = await webHarness();
    const blobs = new BlobStore({ root: () => Promise.resolve(join(h.root, "blobs")) });
    tools = Object.fromEntries(createExcelTools({ locator: h.locator, library: new LibraryRepo(), blobs }).map((t) => [t.name, t]));
    execFileSync(PYTHON, ["-c", FIXTURE, join(h.root, SOURCE)]);
  });

  const json = async (name: string, input: Record<string, unknown>) => {
    const r = await h.run(tools[name]!, input, toolContext());
    expect(r.isError, r.text).toBe(false);
    return JSON.parse(r.text) as Record<string, unknown>;
  };
  const modify = async (operations: Record<string, unknown>[]) => {
    const output = uniqueId("改");
    await json("excel_modify", { source_path: SOURCE, output_name: output, operations });
    return join(h.root, `${output}.xlsx`);
  };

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
      expect(openpyxl(libreOffice(join(h.root, SOURCE), h.root), probe, true).rows).toEqual([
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
    const out = await modify([
      { type: "copy_range", sheet: "成绩", source_range: "A3:D3", target_address: "A12" },
      { type: "copy_sheet", source_name: "成绩", new_name: "副本" },
    ]);
    const probe = "ws = wb['成绩']\nc = wb['副本']\nout['v'] = [[v(x.value) for x in ws[12][:4]], [v(x.value) for x in c[3][:4]], [c['B1'].value, c['A1'].value]]";
    const expected = [
      ["张三", ["date", "2024-09-02T00:00:00"], 90, 85],
      ["张三", ["date", "2024-09-02T00:00:00"], 90, 85],
      [null, "期末成绩"],
    ];
    expect(openpyxl(out, probe).v).toEqual(expected);
    if (sofficeInstalled) expect(openpyxl(libreOffice(out, h.root), probe, true).v).toEqual(expected);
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

  it.each(SPLICES)(`%o moves formulas and merged regions with the cells${NO_SOFFICE}`, async (operation, formulas, merges, values) => {
    const out = await modify([operation]);
    const cells = (keys: string[]) =>
      `out['v'] = {k: wb[k.split('!')[0]][k.split('!')[1]].value for k in ${JSON.stringify(keys)}}\nout['m'] = sorted(str(r) for r in wb['成绩'].merged_cells.ranges)`;
    const written = openpyxl(out, cells(Object.keys(formulas)));
    expect(written.v).toEqual(formulas);
    expect(written.m).toEqual(merges);
    if (!sofficeInstalled) return;
    const computed = openpyxl(libreOffice(out, h.root), cells(Object.keys(values)), true);
    expect(computed.v).toEqual(values);
    expect(computed.m).toEqual(merges);
  }, 180_000);
});
