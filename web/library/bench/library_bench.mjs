// @ts-check
// The knowledge library through kelvro-headless as the page reaches it
// (WebSocket IPC), each against a bare reference in the same run:
// - `library_search` over 20,000 stored passages (256-dimension vectors, a fixed
//   query vector in place of the one embedding request) against a bare select of
//   the same joined rows, and against an in-process scan of those rows (the host's
//   SQLite library reading the database file from C, tests/bench/sqlite_scan_bench);
// - the import of a 20 MB text file (blob store, text read, item and extracted
//   text written; the queues only take the id) against reading the file whole,
//   round by round.
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless [KELVRO_SQLITE_SCAN_BIN=…/sqlite_scan_bench] node library/bench/library_bench.mjs [runs] [import]
//   (the scan program is looked for in the build folder of the host by default)
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocket } from "ws";
import { bundleForNode } from "../../bench/bundle_for_node.mjs";
import { startHeadless } from "../../bench/headless_host.mjs";
import { median, timedMedian } from "../../bench/timing.mjs";

const RUNS = Number(process.argv[2] || 5);
// "import" as the second argument: the import row alone.
const IMPORT_ONLY = process.argv[3] === "import";
const PASSAGES = 20_000;
const here = dirname(fileURLToPath(import.meta.url));
const headlessBin = process.env.KELVRO_HEADLESS_BIN;
if (!headlessBin) throw new Error("KELVRO_HEADLESS_BIN is not set");

/** The page's WebSocket takes replies of any size; so must this one (a 20,000-row select is one large message). */
class LargeMessageSocket extends WebSocket {
  /** @param {string} url @param {any} [protocols] */
  constructor(url, protocols) {
    super(url, protocols, { maxFragments: 0, maxPayload: 1 << 30 });
  }
}

/**
 * A program of the build folder that holds the host (looked for in the host's folder and
 * the folders above it).
 * @param {string} host @param {string} rel
 */
function buildProgram(host, rel) {
  for (let dir = dirname(host), up = 0; up < 4; dir = dirname(dir), up++) {
    if (existsSync(join(dir, rel))) return join(dir, rel);
  }
  throw new Error(`${rel} not found beside ${host}: build it, or set KELVRO_SQLITE_SCAN_BIN`);
}

/** @param {() => unknown} fn */
const timed = (fn) => timedMedian(fn, RUNS);

const root = mkdtempSync(join(tmpdir(), "kelvro-library-bench-"));
const home = join(root, "home");
/** @type {import("node:child_process").ChildProcess | undefined} */
let host;
/** @param {number} v */
const ms = (v) => `${v.toFixed(0)} ms`;

/**
 * The search over the stored passages against the bare select and the in-process scan.
 * @param {any} bench
 */
async function searchRows(bench) {
  await bench.seed(PASSAGES);
  const searchMs = await timed(async () => {
    const out = await bench.search();
    if (!out.startsWith("找到 5 条相关内容：")) throw new Error(out.slice(0, 200));
  });
  const selectMs = await timed(async () => {
    const n = await bench.bareSelect();
    if (n !== PASSAGES) throw new Error(`selected ${n} rows`);
  });
  // The same joined rows read in-process from the database file with the host's SQLite
  // library (a C program, no IPC), median of the same number of runs.
  const scanBin = process.env.KELVRO_SQLITE_SCAN_BIN ?? buildProgram(headlessBin, "tests/bench/sqlite_scan_bench");
  const scan = spawnSync(scanBin, [join(root, "config", "com.kelvro.app", "kelvro.db"), String(RUNS), String(PASSAGES)], { encoding: "utf8" });
  if (scan.status !== 0) throw new Error(`in-process scan failed (${scanBin}): ${scan.stderr}${scan.error ?? ""}`);
  const scanMs = Number(scan.stdout.trim());
  console.log(`library_search over ${PASSAGES} passages: ${ms(searchMs)}; bare select of the same rows: ${ms(selectMs)}; ratio ${(searchMs / selectMs).toFixed(2)}`);
  console.log(`in-process scan of the same rows (C, the host's SQLite): ${scanMs.toFixed(2)} ms; ratio library_search / scan ${(searchMs / scanMs).toFixed(2)}`);
}

/**
 * The import of a 20 MB text file against reading it whole, alternating round by round so
 * that both see the same machine; only the import is timed (the check of the stored text and
 * the item's removal come after it).
 * @param {any} bench
 */
async function importRow(bench) {
  const folder = join(home, "Documents", "kelvro", "bench");
  mkdirSync(folder, { recursive: true });
  const file = join(folder, "big.txt");
  const line = `${"知识库导入基准的一行文字 lorem ipsum ".repeat(4).slice(0, 99)}\n`;
  writeFileSync(file, line.repeat(Math.ceil(20_000_000 / Buffer.byteLength(line))));
  const importTimes = [];
  const readTimes = [];
  for (let i = 0; i <= RUNS; i++) {
    const t0 = performance.now();
    const id = await bench.importText(file);
    const t1 = performance.now();
    const n = await bench.dropImported(id);
    if (n < 1_000_000) throw new Error(`stored ${n} characters`);
    const t2 = performance.now();
    const bytes = await bench.bareRead(file);
    const t3 = performance.now();
    if (bytes < 20_000_000) throw new Error(`read ${bytes} bytes`);
    if (i === 0) continue; // the warm-up
    importTimes.push(t1 - t0);
    readTimes.push(t3 - t2);
  }
  const importMs = median(importTimes);
  const readMs = median(readTimes);
  console.log(`import of a 20 MB text file: ${ms(importMs)}; reading it whole: ${ms(readMs)}; ratio ${(importMs / readMs).toFixed(2)}`);
}

try {
  const bench = await bundleForNode(join(here, "bench_entry.ts"), join(root, "bundle"));
  const started = await startHeadless(headlessBin, root);
  host = started.host;
  await bench.connect(started.url, LargeMessageSocket);
  if (!IMPORT_ONLY) await searchRows(bench);
  await importRow(bench);
} finally {
  host?.kill();
  rmSync(root, { recursive: true, force: true });
}
