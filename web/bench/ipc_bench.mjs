// @ts-check
// Round trips of a small invoke through the WebSocket transport, measured inside the page.
//
//   KELVRO_HEADLESS_BIN=/path/to/kelvro-headless node bench/ipc_bench.mjs [calls]
//
// Prints the median and the 99th percentile in microseconds.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const calls = Number(process.argv[2] || 10000);
const bin = process.env.KELVRO_HEADLESS_BIN;
if (!bin) throw new Error("KELVRO_HEADLESS_BIN is not set");
const root = mkdtempSync(join(tmpdir(), "kelvro-bench-"));
const env = { ...process.env, HOME: join(root, "home"), XDG_CONFIG_HOME: join(root, "config"), XDG_DATA_HOME: join(root, "data") };
const host = spawn(bin, [], { env, stdio: ["pipe", "pipe", "inherit"] });
const url = await new Promise((resolve, reject) => {
  const rl = createInterface({ input: /** @type {any} */ (host.stdout) });
  rl.once("line", (line) => {
    const m = /^KELVRO_HEADLESS (\S+)$/.exec(line);
    if (m) resolve(m[1]);
    else reject(new Error(line));
  });
});
const browser = await chromium.launch({
  executablePath: process.env.KELVRO_CHROMIUM || "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic"],
});
try {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => typeof (/** @type {any} */ (window).__kelvroInvoke) === "function");
  const times = await page.evaluate(async (n) => {
    const invoke = /** @type {any} */ (window).__kelvroInvoke;
    for (let i = 0; i < 200; i++) await invoke("greet", { name: "warm" });
    const out = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      await invoke("greet", { name: "bench" });
      out.push(performance.now() - t0);
    }
    return out;
  }, calls);
  times.sort((a, b) => a - b);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))] * 1000;
  console.log(`websocket invoke round trip over ${calls} calls: median ${q(0.5).toFixed(0)} µs, p99 ${q(0.99).toFixed(0)} µs`);
} finally {
  await browser.close();
  host.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
}
