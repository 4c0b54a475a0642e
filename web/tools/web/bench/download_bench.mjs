// @ts-check
// download_to_outputs of a 100 MiB file from a loopback HTTPS fixture, through
// kelvro-headless as the page reaches it (HTTP service, body pieces over the
// WebSocket IPC, streamed file writes), against `curl -o` of the same URL in
// alternating runs of one session.
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless node tools/web/bench/download_bench.mjs [runs]
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { mkdirSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocket } from "ws";
import { bundleForNode } from "../../../bench/bundle_for_node.mjs";
import { startHeadless } from "../../../bench/headless_host.mjs";
import { alternatingMedians, timedMedian } from "../../../bench/timing.mjs";

const RUNS = Number(process.argv[2] || 3);
const SIZE = 100 * 1024 * 1024;
const here = dirname(fileURLToPath(import.meta.url));
const headlessBin = process.env.KELVRO_HEADLESS_BIN;
if (!headlessBin) throw new Error("KELVRO_HEADLESS_BIN is not set");

const root = mkdtempSync(join(tmpdir(), "kelvro-dl-bench-"));
/** @type {import("node:child_process").ChildProcess | undefined} */
let host;
/** @type {any} */
let pages;
try {
  const bench = await bundleForNode(join(here, "bench_entry.ts"), join(root, "bundle"));
  pages = new bench.PageFixture();
  const { port, caFile } = await pages.start();
  pages.route("/big.bin", { headers: { "content-type": "application/octet-stream" }, fillBytes: SIZE });
  const url = `https://files.kelvro.test:${port}/big.bin`;

  const started = await startHeadless(headlessBin, root, pages.hostArgs());
  host = started.host;
  await bench.connect(started.url, WebSocket);
  const folder = join(root, "home", "Documents", "kelvro", "bench", "downloads");
  mkdirSync(folder, { recursive: true });

  const curlTarget = join(root, "curl.bin");
  // curl runs beside this process, which serves the fixture: it must not block.
  const run = promisify(execFile);
  const [toolMs, curlMs] = await alternatingMedians(
    [
      async () => {
        const out = await bench.download(folder, url);
        if (!out.startsWith("已下载 → big.bin\n") || statSync(join(folder, "big.bin")).size !== SIZE) throw new Error(out);
      },
      async () => {
        await run("curl", ["-s", "-o", curlTarget, "--cacert", caFile, "--resolve", `files.kelvro.test:${port}:127.0.0.1`, url]);
        if (statSync(curlTarget).size !== SIZE) throw new Error("curl got a short file");
      },
    ],
    RUNS,
  );
  // The download's two halves on their own.
  const readMs = await timedMedian(async () => {
    const bytes = await bench.readOnly(url);
    if (bytes !== SIZE) throw new Error(`read ${bytes} bytes`);
  }, RUNS);
  const writeMs = await timedMedian(() => bench.writeOnly(join(folder, "written.bin"), SIZE), RUNS);
  const mbps = (ms) => `${(SIZE / 1e6 / (ms / 1000)).toFixed(0)} MB/s`;
  console.log(
    `download_to_outputs 100 MiB: ${toolMs.toFixed(0)} ms (${mbps(toolMs)}); body read alone: ${readMs.toFixed(0)} ms (${mbps(readMs)}); streamed file write alone: ${writeMs.toFixed(0)} ms (${mbps(writeMs)}); curl -o: ${curlMs.toFixed(0)} ms (${mbps(curlMs)}); ratio ${(toolMs / curlMs).toFixed(2)}`,
  );
} finally {
  host?.kill();
  await pages?.stop();
  rmSync(root, { recursive: true, force: true });
}
