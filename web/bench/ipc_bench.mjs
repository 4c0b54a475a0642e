// @ts-check
// Round trips of a small invoke through the WebSocket transport, measured inside the page,
// against two bare WebSocket echo servers answering the same frame to the same page in the
// same run: the `ws` package under this Node, and a C program (build/tests/bench/ws_echo).
//
//   KELVRO_HEADLESS_BIN=/path/to/kelvro-headless node bench/ipc_bench.mjs [calls] [rounds]
//
// KELVRO_WS_ECHO_BIN names the C echo when it is not in ../build. The three are measured in
// alternating rounds (so that a change of the machine's load touches all), and the median
// and 99th percentile of all calls of each are printed in
// microseconds (Chromium's page clock has 100 µs steps; the mean is not rounded), with
// their ratios.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { WebSocketServer } from "ws";
import { startHeadless } from "./headless_host.mjs";

const calls = Number(process.argv[2] || 10000);
const rounds = Number(process.argv[3] || 4);
const bin = process.env.KELVRO_HEADLESS_BIN;
if (!bin) throw new Error("KELVRO_HEADLESS_BIN is not set");
const root = mkdtempSync(join(tmpdir(), "kelvro-bench-"));
const { url, host } = await startHeadless(bin, root);

// The bare echo: every text message goes back as it came.
const echo = new WebSocketServer({ host: "127.0.0.1", port: 0 });
await new Promise((resolve) => echo.once("listening", resolve));
echo.on("connection", (socket) => {
  socket.on("message", (data, isBinary) => socket.send(data, { binary: isBinary }));
});
const echoPort = /** @type {import("node:net").AddressInfo} */ (echo.address()).port;

// The bare echo in C, which prints its port first.
const cEchoBin = process.env.KELVRO_WS_ECHO_BIN || join(dirname(fileURLToPath(import.meta.url)), "../../build/tests/bench/ws_echo");
const cEcho = spawn(cEchoBin, [], { stdio: ["ignore", "pipe", "inherit"] });
const [cEchoLine] = await once(createInterface({ input: /** @type {import("node:stream").Readable} */ (cEcho.stdout) }), "line");
const cEchoPort = Number(cEchoLine);

const browser = await chromium.launch({
  executablePath: process.env.KELVRO_CHROMIUM || "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic"],
});
try {
  // The page's own policy allows only its host's socket; the echo is a second address.
  const page = await browser.newPage({ bypassCSP: true });
  await page.goto(url);
  await page.waitForFunction(() => typeof (/** @type {any} */ (window).__kelvroInvoke) === "function");
  await page.evaluate(async (ports) => {
    const w = /** @type {any} */ (window);
    // One client per echo, each sending the same request frame the page's client sends.
    const echoInvoke = async (/** @type {number} */ port) => {
      const socket = new WebSocket(`ws://127.0.0.1:${port}/`);
      await new Promise((resolve) => (socket.onopen = resolve));
      /** @type {Map<number, (v: unknown) => void>} */
      const waiting = new Map();
      socket.onmessage = (ev) => {
        const frame = JSON.parse(ev.data);
        const done = waiting.get(frame.id);
        waiting.delete(frame.id);
        done?.(frame.args);
      };
      let id = 0;
      return (/** @type {string} */ cmd, /** @type {unknown} */ args) =>
        new Promise((resolve) => {
          id += 1;
          waiting.set(id, resolve);
          socket.send(JSON.stringify({ id, cmd, args }));
        });
    };
    const calls = { echo: await echoInvoke(ports[0]), cEcho: await echoInvoke(ports[1]), host: w.__kelvroInvoke };
    w.__timeCalls = async (/** @type {"echo" | "cEcho" | "host"} */ which, /** @type {number} */ n) => {
      const call = calls[which];
      for (let i = 0; i < 200; i++) await call("greet", { name: "warm" });
      const out = [];
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        await call("greet", { name: "bench" });
        out.push(performance.now() - t0);
      }
      return out;
    };
  }, [echoPort, cEchoPort]);

  const sides = /** @type {const} */ (["echo", "cEcho", "host"]);
  /** @type {{ host: number[], echo: number[], cEcho: number[] }} */
  const times = { host: [], echo: [], cEcho: [] };
  const per = Math.ceil(calls / rounds);
  for (let r = 0; r < rounds; r++) {
    for (const which of sides) {
      times[which].push(...(await page.evaluate(([w, n]) => /** @type {any} */ (window).__timeCalls(w, n), /** @type {const} */ ([which, per]))));
    }
  }
  /** @param {number[]} t @param {number} p */
  const q = (t, p) => t[Math.min(t.length - 1, Math.floor(p * t.length))] * 1000;
  /** @type {Record<string, { median: number, p99: number, mean: number }>} */
  const figures = {};
  for (const which of sides) {
    const t = times[which].sort((a, b) => a - b);
    figures[which] = { median: q(t, 0.5), p99: q(t, 0.99), mean: (t.reduce((a, b) => a + b, 0) / t.length) * 1000 };
  }
  const fmt = (/** @type {number} */ v) => v.toFixed(0);
  console.log(`over ${per * rounds} calls each, in ${rounds} alternating rounds:`);
  for (const [label, f] of /** @type {const} */ ([["bare ws echo (Node):", figures.echo], ["bare echo in C:     ", figures.cEcho], ["kelvro-headless:    ", figures.host]]))
    console.log(`  ${label}   median ${fmt(f.median)} µs, p99 ${fmt(f.p99)} µs, mean ${fmt(f.mean)} µs`);
  for (const [label, echoSide] of /** @type {const} */ ([["Node echo", "echo"], ["C echo   ", "cEcho"]])) {
    const ratio = (/** @type {"median" | "p99" | "mean"} */ k) => (figures.host[k] / figures[echoSide][k]).toFixed(2);
    console.log(`  ratio host / ${label}:  median ${ratio("median")}, p99 ${ratio("p99")}, mean ${ratio("mean")}`);
  }
} finally {
  await browser.close();
  echo.close();
  cEcho.kill("SIGTERM");
  host.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
}
