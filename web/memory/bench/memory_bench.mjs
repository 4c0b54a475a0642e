// @ts-check
// Memory recall through kelvro-headless as the page reaches it (WebSocket IPC):
// the store's vector search for 10 over 2,000 memories with 256-dimension
// embeddings (a fixed query vector in place of the one embedding request)
// against a bare select of the same rows, in the same run.
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless node memory/bench/memory_bench.mjs [runs]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocket } from "ws";
import { bundleForNode } from "../../bench/bundle_for_node.mjs";
import { startHeadless } from "../../bench/headless_host.mjs";
import { timedMedian } from "../../bench/timing.mjs";

const RUNS = Number(process.argv[2] || 5);
const MEMORIES = 2_000;
const here = dirname(fileURLToPath(import.meta.url));
const headlessBin = process.env.KELVRO_HEADLESS_BIN;
if (!headlessBin) throw new Error("KELVRO_HEADLESS_BIN is not set");

/** @param {() => unknown} fn */
const timed = (fn) => timedMedian(fn, RUNS);

const root = mkdtempSync(join(tmpdir(), "kelvro-memory-bench-"));
/** @type {import("node:child_process").ChildProcess | undefined} */
let host;
try {
  const bench = await bundleForNode(join(here, "bench_entry.ts"), join(root, "bundle"));
  const started = await startHeadless(headlessBin, root);
  host = started.host;
  await bench.connect(started.url, WebSocket);
  await bench.seed(MEMORIES);

  const searchMs = await timed(async () => {
    const n = await bench.search();
    if (n !== 10) throw new Error(`${n} hits`);
  });
  const selectMs = await timed(async () => {
    const n = await bench.bareSelect();
    if (n !== MEMORIES) throw new Error(`selected ${n} rows`);
  });
  /** @param {number} v */
  const ms = (v) => `${v.toFixed(0)} ms`;
  console.log(`vectorSearch over ${MEMORIES} memories: ${ms(searchMs)}; bare select of the same rows: ${ms(selectMs)}; ratio ${(searchMs / selectMs).toFixed(2)}`);
} finally {
  host?.kill();
  rmSync(root, { recursive: true, force: true });
}
