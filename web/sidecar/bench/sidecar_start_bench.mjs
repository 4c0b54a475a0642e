// @ts-check
// A cold `getAdapters` of the sidecar manager (start, grant subscription, tool
// listing, one adapter per tool) against the bare host commands it rests on
// (`sidecar_start` and the "list_tools" call), with the real sidecar script and
// the system's Python, alternating in one run. The sidecar is stopped after each
// measured start, outside the measured time.
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless node sidecar/bench/sidecar_start_bench.mjs [runs]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocket } from "ws";
import { bundleForNode } from "../../bench/bundle_for_node.mjs";
import { startHeadless } from "../../bench/headless_host.mjs";
import { median } from "../../bench/timing.mjs";

const RUNS = Number(process.argv[2] || 20);
const here = dirname(fileURLToPath(import.meta.url));
const headlessBin = process.env.KELVRO_HEADLESS_BIN;
if (!headlessBin) throw new Error("KELVRO_HEADLESS_BIN is not set");
const runtime = { pythonExe: "/usr/bin/python3", hostMain: join(here, "..", "..", "..", "python-host", "main.py") };

// The manager logs every start; the table is what this prints.
console.info = () => {};

const root = mkdtempSync(join(tmpdir(), "kelvro-sidecar-bench-"));
/** @type {import("node:child_process").ChildProcess | undefined} */
let host;
try {
  const bench = await bundleForNode(join(here, "bench_entry.ts"), join(root, "bundle"), ["ws"]);
  const started = await startHeadless(headlessBin, root);
  host = started.host;
  await bench.connect(started.url, WebSocket);

  /** @param {() => Promise<number>} fn */
  const once = async (fn) => {
    const t0 = performance.now();
    const tools = await fn();
    const ms = performance.now() - t0;
    await bench.stop();
    return { ms, tools };
  };
  // One warm-up of each, then alternating runs.
  await once(() => bench.coldGetAdapters(runtime));
  await once(() => bench.bareStartAndList(runtime));
  const manager = [];
  const bare = [];
  let tools = 0;
  for (let i = 0; i < RUNS; i++) {
    const a = await once(() => bench.coldGetAdapters(runtime));
    const b = await once(() => bench.bareStartAndList(runtime));
    if (a.tools !== b.tools) throw new Error(`the manager listed ${a.tools} tools, the host ${b.tools}`);
    tools = a.tools;
    manager.push(a.ms);
    bare.push(b.ms);
  }
  const m = median(manager);
  const b = median(bare);
  console.log(`cold sidecar start, median of ${RUNS} alternating runs; ${tools} tools listed`);
  console.log("| measure | median |");
  console.log("|---|---|");
  console.log(`| cold \`getAdapters\` (manager) | ${m.toFixed(1)} ms |`);
  console.log(`| \`sidecar_start\` + "list_tools" (host commands) | ${b.toFixed(1)} ms |`);
  console.log(`| ratio manager / host commands | ${(m / b).toFixed(2)} |`);
} finally {
  host?.stdin?.end();
  host?.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
}
process.exit(0);
