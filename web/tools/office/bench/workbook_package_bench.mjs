// @ts-check
// A workbook of 100,000 cells (1,000 rows × 100 columns of numbers and text) loaded and
// written as the spreadsheet tools do, the package mended around the workbook component,
// against the component alone on the same bytes, in alternating rounds, median of each:
// a plain workbook (nothing to mend), one with a defined name (the package is rebuilt on
// loading and its workbook part on writing) and one with 100 notes; and the mending
// before loading alone.
//
//   node tools/office/bench/workbook_package_bench.mjs [runs]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import ExcelJS from "exceljs";
import { bundleForNode } from "../../../bench/bundle_for_node.mjs";
import { median } from "../../../bench/timing.mjs";

const RUNS = Number(process.argv[2] || 5);
const here = dirname(fileURLToPath(import.meta.url));
const ROWS = 1000;
const COLS = 100;

const root = mkdtempSync(join(tmpdir(), "kelvro-xlsx-package-bench-"));
try {
  const bench = await bundleForNode(join(here, "package_bench_entry.ts"), join(root, "bundle"));
  /** @param {(wb: ExcelJS.Workbook, sheet: ExcelJS.Worksheet) => void} extra */
  const book = async (extra) => {
    const wb = new ExcelJS.Workbook();
    const sheet = wb.addWorksheet("数据");
    for (let r = 0; r < ROWS; r++) sheet.addRow(Array.from({ length: COLS }, (_, c) => (c % 2 === 0 ? r * COLS + c : `r${r}c${c}`)));
    extra(wb, sheet);
    return new Uint8Array(await wb.xlsx.writeBuffer());
  };
  const files = {
    plain: await book(() => {}),
    "a defined name": await book((wb) => wb.definedNames.add("'数据'!$A$1:$A$10", "区域")),
    "100 notes": await book((_wb, sheet) => {
      for (let r = 1; r <= 100; r++) sheet.getCell(r * 10, 3).note = `第 ${r} 条`;
    }),
  };
  for (const [label, bytes] of Object.entries(files)) {
    await bench.roundTrip(bytes);
    await bench.componentOnly(bytes);
    /** @type {number[]} */
    const ours = [];
    /** @type {number[]} */
    const alone = [];
    for (let i = 0; i < RUNS; i++) {
      let t0 = performance.now();
      await bench.roundTrip(bytes);
      ours.push(performance.now() - t0);
      t0 = performance.now();
      await bench.componentOnly(bytes);
      alone.push(performance.now() - t0);
    }
    /** @type {number[]} */
    const mending = [];
    for (let i = 0; i < RUNS; i++) {
      const t0 = performance.now();
      await bench.prepareOnly(bytes);
      mending.push(performance.now() - t0);
    }
    const a = median(ours);
    const b = median(alone);
    console.log(`${label} (${(bytes.length / 1e6).toFixed(2)} MB): load and write ${a.toFixed(0)} ms; the component alone ${b.toFixed(0)} ms; ratio ${(a / b).toFixed(2)}; the mending before loading alone ${median(mending).toFixed(1)} ms`);
  }
} finally {
  rmSync(root, { recursive: true, force: true });
}
