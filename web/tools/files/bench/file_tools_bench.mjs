// @ts-check
// grep_files and find_files over 2,000 generated files (20 MB in 100 folders)
// against bare loops of the file service over the same files: `readDir` of every
// folder with `readFile` (for grep) or `stat` (for find) of every file, each
// awaited. Everything through kelvro-headless as the page reaches it (WebSocket
// IPC), in one run.
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless node tools/files/bench/file_tools_bench.mjs [runs]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocket } from "ws";
import { bundleForNode } from "../../../bench/bundle_for_node.mjs";
import { startHeadless } from "../../../bench/headless_host.mjs";
import { timedMedian } from "../../../bench/timing.mjs";

const RUNS = Number(process.argv[2] || 5);
const here = dirname(fileURLToPath(import.meta.url));
const headlessBin = process.env.KELVRO_HEADLESS_BIN;
if (!headlessBin) throw new Error("KELVRO_HEADLESS_BIN is not set");

/** @param {() => unknown} fn */
const timed = (fn) => timedMedian(fn, RUNS);

const root = mkdtempSync(join(tmpdir(), "kelvro-ft-bench-"));
const home = join(root, "home");
/** @type {import("node:child_process").ChildProcess | undefined} */
let host;
try {
  const bench = await bundleForNode(join(here, "bench_entry.ts"), join(root, "bundle"));
  const started = await startHeadless(headlessBin, root);
  host = started.host;
  const url = started.url;
  await bench.connect(url, WebSocket);

  // 100 folders of 20 files of 10,000 bytes: 125 lines of 79 characters, one in 50 files holding "needle".
  const folder = join(home, "Documents", "kelvro", "bench", "files");
  const line = `${"lorem ipsum dolor sit amet ".repeat(3).slice(0, 79)}\n`;
  for (let d = 0; d < 100; d++) {
    mkdirSync(join(folder, `d${d}`), { recursive: true });
    for (let i = 0; i < 20; i++) {
      let text = line.repeat(125);
      if ((d * 20 + i) % 50 === 0) text = `needle here\n${text.slice(12)}`;
      writeFileSync(join(folder, `d${d}`, `f${i}.txt`), text);
    }
  }

  const grepMs = await timed(async () => {
    const out = await bench.runTool(folder, "grep_files", { pattern: "needle", output_mode: "count" });
    if (!out.startsWith("Found 40 total occurrences across 40 files")) throw new Error(out.slice(0, 200));
  });
  const bareReadMs = await timed(async () => {
    const bytes = await bench.bareWalk(folder, "readFile");
    if (bytes !== 20_000_000) throw new Error(`read ${bytes} bytes`);
  });
  const findMs = await timed(async () => {
    const out = await bench.runTool(folder, "find_files", { glob: "**/f1.txt" });
    if (!out.includes("(100 命中，")) throw new Error(out.slice(0, 200));
  });
  const bareStatMs = await timed(async () => {
    const files = await bench.bareWalk(folder, "stat");
    if (files !== 2000) throw new Error(`stat ${files} files`);
  });
  const ms = (v) => `${v.toFixed(0)} ms`;
  console.log(`grep_files (count, 2,000 files, 20 MB): ${ms(grepMs)}; bare readDir+readFile loop: ${ms(bareReadMs)}; ratio ${(grepMs / bareReadMs).toFixed(2)}`);
  console.log(`find_files (**/f1.txt, 2,000 files, 100 hits): ${ms(findMs)}; bare readDir+stat loop: ${ms(bareStatMs)}; ratio ${(findMs / bareStatMs).toFixed(2)}`);
} finally {
  host?.kill();
  rmSync(root, { recursive: true, force: true });
}
