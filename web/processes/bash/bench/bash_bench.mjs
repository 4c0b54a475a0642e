// @ts-check
// The bash tool against bash itself: a command printing 100 MB of short lines,
// from the tool's call to its final result (the host runs bash, streams every
// line to the page over the WebSocket IPC and keeps the output file), against
// `bash -c '<command>' > file` of the same command, in alternating runs of one session.
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless node processes/bash/bench/bash_bench.mjs [runs]
//
// KELVRO_HEADLESS_ARGS passes flags to the host (for example "--shell-output-cap 200000000",
// so that the whole 100 MB goes to the output file rather than the first 64 MiB).
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocket } from "ws";
import { bundleForNode } from "../../../bench/bundle_for_node.mjs";
import { startHeadless } from "../../../bench/headless_host.mjs";
import { alternatingMedians } from "../../../bench/timing.mjs";

const RUNS = Number(process.argv[2] || 5);
const here = dirname(fileURLToPath(import.meta.url));
const headlessBin = process.env.KELVRO_HEADLESS_BIN;
if (!headlessBin) throw new Error("KELVRO_HEADLESS_BIN is not set");

// 100,000,000 bytes in lines of 32 (31 characters and the newline): 3,125,000 lines.
const COMMAND = "yes abcdefghijklmnopqrstuvwxyz01234 | head -c 100000000";
const BYTES = 100_000_000;

const root = mkdtempSync(join(tmpdir(), "kelvro-bash-bench-"));
/** @type {import("node:child_process").ChildProcess | undefined} */
let host;
try {
  const bench = await bundleForNode(join(here, "bench_entry.ts"), join(root, "bundle"));
  const hostArgs = (process.env.KELVRO_HEADLESS_ARGS ?? "").split(" ").filter(Boolean);
  const started = await startHeadless(headlessBin, root, hostArgs);
  host = started.host;
  // The page's transport has no frame limits; Node's client would refuse the 100 MB file
  // read (one message of more than 16,384 fragments and near its 100 MiB default).
  class Unlimited extends WebSocket {
    /** @param {string} url */
    constructor(url) {
      super(url, { maxPayload: 0, maxFragments: 0 });
    }
  }
  await bench.connect(started.url, Unlimited);

  const workdir = join(await bench.documentDir(), "kelvro", "bash-bench");
  mkdirSync(workdir, { recursive: true });

  let call = 0;
  let last = { chars: 0, progress: 0, isError: true };
  const file = join(workdir, "out.txt");
  const [toolMs, bashMs] = await alternatingMedians(
    [
      async () => {
        last = await bench.runBashTool(COMMAND, workdir, `call:bench${++call}`);
        if (last.isError) throw new Error("the command failed");
      },
      () => {
        execFileSync("bash", ["-c", `${COMMAND} > ${file}`], { cwd: workdir });
        if (statSync(file).size !== BYTES) throw new Error("bash wrote a different size");
      },
    ],
    RUNS,
  );

  console.log(`bash tool against bash, median of ${RUNS} alternating runs (after one warm-up each); ${last.progress} progress events a call`);
  console.log("| measure | bash tool | `bash -c … > file` | ratio (tool / bash) |");
  console.log("|---|---|---|---|");
  console.log(
    `| 100 MB in 3,125,000 lines of 32 bytes, call to final result | ${(toolMs / 1000).toFixed(3)} s | ${(bashMs / 1000).toFixed(3)} s | ${(toolMs / bashMs).toFixed(2)} |`,
  );
} finally {
  host?.stdin?.end();
  host?.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
}
process.exit(0);
