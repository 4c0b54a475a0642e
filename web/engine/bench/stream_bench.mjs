// @ts-check
// Engine overhead while streaming: events per second for a scripted stream of
// small text events, read (1) with a bare fetch loop, (2) through HttpAiProvider,
// (3) through QueryEngine; straight to the backend and, when the headless host is
// given, through the host's HTTP service as in the application, where (4) the chat
// service's work per event (one `runChatTurn` of the 20,000 events under Node: the
// blocks, version counter and live statistics updated for every event, the messages
// stored; not a turn as the user waits for it, which web/e2e/bench/turns.bench.ts
// times in the page) is measured against (3) in the same run.
//
//   KELVRO_BACKEND_BIN=…/kelvro-backend [KELVRO_HEADLESS_BIN=…/kelvro-headless] node engine/bench/stream_bench.mjs [events] [runs]
//
// The engine is bundled with vite first (into a temporary folder) so that it runs as
// the page runs it, not through a test transform.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { bundleForNode } from "../../bench/bundle_for_node.mjs";
import { WebSocket } from "ws";

const EVENTS = Number(process.argv[2] || 20000);
const RUNS = Number(process.argv[3] || 5);
const here = dirname(fileURLToPath(import.meta.url));
const backendBin = process.env.KELVRO_BACKEND_BIN;
const headlessBin = process.env.KELVRO_HEADLESS_BIN;
if (!backendBin) throw new Error("KELVRO_BACKEND_BIN is not set");

const root = mkdtempSync(join(tmpdir(), "kelvro-stream-bench-"));
const children = [];

/** @returns {Promise<{child: import("node:child_process").ChildProcess, match: RegExpMatchArray}>} */
function start(bin, args, ready, env) {
  const child = spawn(bin, args, { env, stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: /** @type {any} */ (child.stdout) });
    rl.on("line", (line) => {
      const m = ready.exec(line);
      if (m) resolve({ child, match: m });
    });
    child.once("exit", (code) => reject(new Error(`${bin} ended (${code}) before it was ready`)));
  });
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

try {
  const bench = await bundleForNode(join(here, "stream_bench_entry.ts"), join(root, "bundle"), ["ws"]);

  const env = { ...process.env, HOME: join(root, "home"), XDG_CONFIG_HOME: join(root, "config"), XDG_DATA_HOME: join(root, "data") };
  // The host's HTTP grant allows plain http on 127.0.0.1:5212 only, so the host run needs that port.
  const port = headlessBin ? "5212" : "0";
  const token = "bench";
  const backend = await start(backendBin, ["--port", port, "--sms-code", "123456", "--control-token", token], /^KELVRO_BACKEND (\S+)$/, env);
  const origin = backend.match[1];
  const post = async (path, body, headers = {}) => {
    const res = await fetch(origin + path, { method: "POST", headers: { "Content-Type": "application/json", ...headers }, body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
    return (await res.json()).data;
  };
  await post("/api/auth/send-sms", { phone: "13800000000" });
  const tokens = await post("/api/auth/verify", { phone: "13800000000", code: "123456", deviceId: "bench" });
  const steps = Array.from({ length: EVENTS }, (_, i) => ({ text: `t${i % 10}` }));
  steps.push({ stop: "stop" });
  await post("/__control/scripts", { path: "/api/aiproxy/stream", forever: true, steps }, { "X-Kelvro-Control-Token": token });

  /** @param {string} label @param {any} client @param {boolean} [withChatTurn] */
  async function measure(label, client, withChatTurn = false) {
    const rows = [];
    const paths = [
      ["bare fetch loop", bench.bareRead],
      ["HttpAiProvider", bench.throughProvider],
      ["QueryEngine", bench.throughEngine],
    ];
    if (withChatTurn) paths.push(["chat service per event (Node)", bench.chatServicePerEvent]);
    for (const [name, fn] of paths) {
      await fn(client); // warm-up
      const times = [];
      let result = 0;
      for (let i = 0; i < RUNS; i++) {
        const t0 = performance.now();
        result = await fn(client);
        times.push(performance.now() - t0);
      }
      if (name !== "bare fetch loop" && result !== EVENTS) throw new Error(`${name} saw ${result} events, expected ${EVENTS}`);
      rows.push({ name, ms: median(times) });
    }
    const bare = rows[0].ms;
    console.log(`\n${label} (${EVENTS} text events, median of ${RUNS})`);
    console.log("| path | ms | events/s | time ÷ bare |");
    console.log("|---|---|---|---|");
    for (const r of rows) {
      console.log(`| ${r.name} | ${r.ms.toFixed(1)} | ${Math.round(EVENTS / (r.ms / 1000))} | ${(r.ms / bare).toFixed(2)} |`);
    }
    const engine = rows.find((r) => r.name === "QueryEngine");
    const chat = rows.find((r) => r.name === "chat service per event (Node)");
    if (engine && chat) console.log(`\nchat service per event ÷ QueryEngine alone: ${(chat.ms / engine.ms).toFixed(2)}`);
  }

  await measure("straight to the backend (Node fetch)", bench.directClient(origin, tokens.accessToken));

  if (headlessBin) {
    const headless = await start(headlessBin, [], /^KELVRO_HEADLESS (\S+)$/, env);
    const client = await bench.hostClient(headless.match[1], WebSocket, origin, tokens);
    await measure("through the host's HTTP service (ApiClient.fetchRaw)", client, true);
  }
} finally {
  for (const child of children) {
    child.stdin?.end();
    child.kill("SIGTERM");
  }
  rmSync(root, { recursive: true, force: true });
}
process.exit(0);
