// @ts-check
// excel_read_cells of 100,000 cells (1,000 rows × 100 columns of numbers and
// text) end to end — the file read through kelvro-headless (WebSocket IPC), the
// workbook loaded, every cell converted, the JSON answer — against the workbook
// component loading the same bytes in this process and reading the same cells,
// in alternating rounds, median of each.
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless node tools/office/bench/excel_read_bench.mjs [runs]
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import ExcelJS from "exceljs";
import { WebSocket } from "ws";
import { bundleForNode } from "../../../bench/bundle_for_node.mjs";
import { startHeadless } from "../../../bench/headless_host.mjs";
import { median } from "../../../bench/timing.mjs";

const RUNS = Number(process.argv[2] || 5);
const here = dirname(fileURLToPath(import.meta.url));
const headlessBin = process.env.KELVRO_HEADLESS_BIN;
if (!headlessBin) throw new Error("KELVRO_HEADLESS_BIN is not set");
const ROWS = 1000;
const COLS = 100;

const root = mkdtempSync(join(tmpdir(), "kelvro-xlsx-bench-"));
/** @type {import("node:child_process").ChildProcess | undefined} */
let host;
try {
  const bench = await bundleForNode(join(here, "bench_entry.ts"), join(root, "bundle"));
  const started = await startHeadless(headlessBin, root);
  host = started.host;
  await bench.connect(started.url, WebSocket);

  const folder = join(root, "home", "Documents", "kelvro", "bench", "xlsx");
  mkdirSync(folder, { recursive: true });
  const file = join(folder, "big.xlsx");
  const wb = new ExcelJS.Workbook();
  const sheet = wb.addWorksheet("数据");
  for (let r = 0; r < ROWS; r++) sheet.addRow(Array.from({ length: COLS }, (_, c) => (c % 2 === 0 ? r * COLS + c : `r${r}c${c}`)));
  await wb.xlsx.writeFile(file);

  const viaTool = async () => {
    const out = await bench.readCells(folder, { path: "big.xlsx", range: "A1:CV1000" });
    const parsed = JSON.parse(out);
    if (parsed.rowCount !== ROWS || parsed.colCount !== COLS) throw new Error(out.slice(0, 200));
  };
  const direct = async () => {
    const wb = new ExcelJS.Workbook();
    await wb.xlsx.load(readFileSync(file));
    const ws = wb.worksheets[0];
    let cells = 0;
    for (let r = 1; r <= ROWS; r++) {
      const row = ws.getRow(r);
      for (let c = 1; c <= COLS; c++) if (row.getCell(c).value !== undefined) cells++;
    }
    if (cells !== ROWS * COLS) throw new Error(`read ${cells} cells`);
  };
  // Alternating rounds after a warm-up of each, so a change of the machine's load meets both.
  const size = statSync(file).size;
  await viaTool();
  await direct();
  /** @type {number[]} */
  const toolTimes = [];
  /** @type {number[]} */
  const directTimes = [];
  /** @type {number[]} */
  const readTimes = [];
  for (let i = 0; i < RUNS; i++) {
    let t0 = performance.now();
    await viaTool();
    toolTimes.push(performance.now() - t0);
    t0 = performance.now();
    await direct();
    directTimes.push(performance.now() - t0);
    t0 = performance.now();
    if ((await bench.readBytes(file)) !== size) throw new Error("short read");
    readTimes.push(performance.now() - t0);
  }
  const toolMs = median(toolTimes);
  const directMs = median(directTimes);
  const ms = (/** @type {number} */ v) => `${v.toFixed(0)} ms`;
  console.log(`excel_read_cells (100,000 cells, ${(size / 1e6).toFixed(2)} MB file): ${ms(toolMs)}; the component loading and reading the same bytes: ${ms(directMs)}; ratio ${(toolMs / directMs).toFixed(2)}; of the tool's time, the file read through the host alone: ${ms(median(readTimes))}`);
} finally {
  host?.kill();
  rmSync(root, { recursive: true, force: true });
}
