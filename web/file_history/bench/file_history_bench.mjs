// @ts-check
// File history against the plain tools: the scan after a shell command over
// 10,000 files in 500 folders (10 files changed before each scan, which it backs up)
// against `find -newermt` of the same
// folder, a snapshot over 1,000 unchanged tracked files against 1,000 bare
// `stat` calls of the file service, and a snapshot that backs up 20 changed files
// of 1 MiB against 20 bare `copy_file` calls of the same files (both rewrite the
// files first). Everything through kelvro-headless as the page reaches it
// (WebSocket IPC), in one run.
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless node file_history/bench/file_history_bench.mjs [runs]
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { bundleForNode } from "../../bench/bundle_for_node.mjs";
import { startHeadless } from "../../bench/headless_host.mjs";
import { median, timedMedian } from "../../bench/timing.mjs";
import { WebSocket } from "ws";

const RUNS = Number(process.argv[2] || 9);
const here = dirname(fileURLToPath(import.meta.url));
const headlessBin = process.env.KELVRO_HEADLESS_BIN;
if (!headlessBin) throw new Error("KELVRO_HEADLESS_BIN is not set");

/** @param {() => unknown} fn */
const timed = (fn) => timedMedian(fn, RUNS);

const root = mkdtempSync(join(tmpdir(), "kelvro-fh-bench-"));
const home = join(root, "home");
/** @type {import("node:child_process").ChildProcess | undefined} */
let host;
try {
  const bench = await bundleForNode(join(here, "bench_entry.ts"), join(root, "bundle"));

  const started = await startHeadless(headlessBin, root);
  host = started.host;
  const url = started.url;
  await bench.connect(url, WebSocket);

  const old = (Date.now() - 3_600_000) / 1000;
  const conversations = join(home, "Documents", "kelvro", "bench");

  // 1. The scan: 500 folders of 20 files, all an hour old. Before each scan (and each
  // `find`) 10 files that no snapshot holds yet are rewritten, outside the timed part, so
  // that every scan finds 10 changed files and backs them up.
  const scanDir = join(conversations, "conv_scan");
  for (let d = 0; d < 500; d++) {
    mkdirSync(join(scanDir, `d${d}`), { recursive: true });
    for (let i = 0; i < 20; i++) {
      const p = join(scanDir, `d${d}`, `f${i}.txt`);
      writeFileSync(p, `${d}/${i}\n`);
      utimesSync(p, old, old);
    }
  }
  if (RUNS + 1 > 19) throw new Error("at most 18 runs: each scan needs files no earlier scan backed up");
  /** Rewrites the 10 files of round `round` (file f<round> of every 50th folder); answers the time before them. */
  const changeTen = async (/** @type {number} */ round) => {
    // The system stamps a change with a coarse clock (a few ms behind): the answered time lies
    // well after the changes of the round before and well before those of this one.
    await new Promise((resolve) => setTimeout(resolve, 40));
    const since = Date.now() - 20;
    for (let d = 0; d < 500; d += 50) writeFileSync(join(scanDir, `d${d}`, `f${round}.txt`), `changed ${round}\n`);
    return since;
  };
  /** The median of `runs` timed calls after one warm-up, each after `prepare`, which is not timed. */
  const timedAfter = async (/** @type {(round: number) => Promise<number>} */ prepare, /** @type {(since: number) => unknown} */ fn) => {
    const times = [];
    for (let round = 0; round <= RUNS; round++) {
      const since = await prepare(round);
      const t0 = performance.now();
      await fn(since);
      if (round > 0) times.push(performance.now() - t0);
    }
    return median(times);
  };
  await bench.newConversation("conv_scan");
  const scanning = await bench.history("conv_scan", scanDir);
  await scanning.makeSnapshot("s0");
  const scanMs = await timedAfter(
    (round) => changeTen(round + 1),
    async (since) => {
      const n = await scanning.scanForBashChanges(since);
      if (n !== 10) throw new Error(`the scan found ${n} files, not 10`);
    },
  );
  // Each scan took its 10 files into the history with their backups.
  const scanBackups = scanning.trackedFiles.length;
  if (scanBackups !== 10 * (RUNS + 1)) throw new Error(`the scans backed up ${scanBackups} files, not ${10 * (RUNS + 1)}`);
  const findMs = await timedAfter(
    () => changeTen(0),
    (since) => {
      const found = execFileSync("find", [scanDir, "-type", "f", "-newermt", `@${since / 1000}`], { encoding: "utf8" });
      if (found.trim().split("\n").length !== 10) throw new Error(`find found ${found}`);
    },
  );

  // 2. The snapshot: 1,000 tracked files, unchanged since well before their backups.
  const snapDir = join(conversations, "conv_snap");
  const paths = [];
  for (let d = 0; d < 50; d++) {
    mkdirSync(join(snapDir, `d${d}`), { recursive: true });
    for (let i = 0; i < 20; i++) {
      const p = join(snapDir, `d${d}`, `f${i}.txt`);
      writeFileSync(p, `${d}/${i}\n`);
      utimesSync(p, old, old);
      paths.push(p);
    }
  }
  await bench.newConversation("conv_snap");
  const snapping = await bench.history("conv_snap", snapDir);
  await snapping.makeSnapshot("u0");
  for (const p of paths) await snapping.trackEdit(p);
  let turn = 0;
  const snapshotMs = await timed(async () => {
    const s = await snapping.makeSnapshot(`u${++turn}`);
    if (s.trackedFileBackups.size !== 1000) throw new Error(`snapshot with ${s.trackedFileBackups.size} entries`);
  });
  const statMs = await timed(() => bench.bareStats(paths));

  // 3. The snapshot that backs up: 20 tracked files of 1 MiB, each rewritten before every snapshot.
  const bigDir = join(conversations, "conv_big");
  mkdirSync(bigDir, { recursive: true });
  const bigPaths = Array.from({ length: 20 }, (_, i) => join(bigDir, `big${i}.txt`));
  const line = "0123456789abcdef".repeat(4) + "\n";
  const rewrite = (/** @type {number} */ n) => {
    for (const p of bigPaths) writeFileSync(p, `${n}\n` + line.repeat(16_384));
  };
  rewrite(0);
  await bench.newConversation("conv_big");
  const backing = await bench.history("conv_big", bigDir);
  await backing.makeSnapshot("b0");
  for (const p of bigPaths) await backing.trackEdit(p);
  let round = 0;
  const backupMs = await timed(async () => {
    rewrite(++round);
    const s = await backing.makeSnapshot(`b${round}`);
    if (s.trackedFileBackups.size !== 20) throw new Error(`snapshot with ${s.trackedFileBackups.size} entries`);
  });
  const copies = join(conversations, "copies");
  mkdirSync(copies, { recursive: true });
  // The files are rewritten in both, as the snapshot must find them changed.
  const copyMs = await timed(() => {
    rewrite(++round);
    return bench.bareCopies(bigPaths.map((p, i) => [p, join(copies, `c${i}`)]));
  });

  console.log(`file history against plain tools, median of ${RUNS} (after one warm-up each)`);
  console.log("| measure | ours | reference | ratio (ours / reference) |");
  console.log("|---|---|---|---|");
  console.log(`| scan of 10,000 files in 500 folders, 10 changed and backed up | ${scanMs.toFixed(0)} ms | find -newermt: ${findMs.toFixed(1)} ms | ${(scanMs / findMs).toFixed(2)} |`);
  console.log(`| makeSnapshot over 1,000 unchanged tracked files | ${snapshotMs.toFixed(0)} ms | 1,000 awaited fs.stat: ${statMs.toFixed(0)} ms | ${(snapshotMs / statMs).toFixed(2)} |`);
  console.log(`| makeSnapshot backing up 20 changed files of 1 MiB | ${backupMs.toFixed(0)} ms | 20 awaited fs.copyFile: ${copyMs.toFixed(0)} ms | ${(backupMs / copyMs).toFixed(2)} |`);
} finally {
  host?.stdin?.end();
  host?.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
}
process.exit(0);
