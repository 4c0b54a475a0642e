// @ts-check
// The task reminder that the engine collects before every model call: read the
// conversation's tasks through the store and compose the text, against reading the
// same rows alone through the SQL service, for 20 and 200 tasks (the short list
// and the digest). Everything through kelvro-headless as the page reaches it
// (WebSocket IPC), in one run.
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless node tools/tasks/bench/reminder_bench.mjs [runs]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocket } from "ws";
import { bundleForNode } from "../../../bench/bundle_for_node.mjs";
import { startHeadless } from "../../../bench/headless_host.mjs";
import { timedMedian } from "../../../bench/timing.mjs";

const RUNS = Number(process.argv[2] || 20);
const here = dirname(fileURLToPath(import.meta.url));
const headlessBin = process.env.KELVRO_HEADLESS_BIN;
if (!headlessBin) throw new Error("KELVRO_HEADLESS_BIN is not set");

const root = mkdtempSync(join(tmpdir(), "kelvro-reminder-bench-"));
/** @type {import("node:child_process").ChildProcess | undefined} */
let host;
try {
  const bench = await bundleForNode(join(here, "bench_entry.ts"), join(root, "bundle"));
  const started = await startHeadless(headlessBin, root);
  host = started.host;
  await bench.connect(started.url, WebSocket);
  for (const count of [20, 200]) {
    const conv = `conv_bench_${count}`;
    await bench.seed(conv, count);
    const collectMs = await timedMedian(async () => {
      if ((await bench.collect(conv)) === 0) throw new Error("no reminder");
    }, RUNS);
    const selectMs = await timedMedian(async () => {
      const rows = await bench.bareSelect(conv);
      if (rows !== count) throw new Error(`read ${rows} rows`);
    }, RUNS);
    const ms = (/** @type {number} */ v) => `${v.toFixed(2)} ms`;
    console.log(`reminder of ${count} tasks: ${ms(collectMs)}; bare select of the rows: ${ms(selectMs)}; ratio ${(collectMs / selectMs).toFixed(2)}`);
  }
} finally {
  host?.kill();
  rmSync(root, { recursive: true, force: true });
}
