// @ts-check
// Channel messages through the WebSocket transport into a page of headless Chromium:
// `shell_exec` of `cat` over 100 MB of short lines (one channel message per line), against
// the same bytes as lines of 64 KiB (one message per 64 KiB) through the same command, the
// same host and the same page, in alternating runs.
//
//   KELVRO_HEADLESS_BIN=/path/to/kelvro-headless node bench/channel_bench.mjs [MB] [runs]
//
// The page reads the frames as the page's client does (JSON, a frame or an array of frames,
// each message handed to its channel's handler, which counts the line's characters) and
// stops the clock at the exit message. Prints the median of each and the ratio.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { startHeadless } from "./headless_host.mjs";
import { median } from "./timing.mjs";

const megabytes = Number(process.argv[2] || 100);
const runs = Number(process.argv[3] || 3);
const bin = process.env.KELVRO_HEADLESS_BIN;
if (!bin) throw new Error("KELVRO_HEADLESS_BIN is not set");
const root = mkdtempSync(join(tmpdir(), "kelvro-bench-"));

// The same bytes twice: short lines as a build log has them, and lines of 64 KiB.
const target = megabytes * 1_000_000;
const short = [];
let size = 0;
for (let i = 0; size < target; i++) {
  const line = `${String(i).padStart(8, "0")} the quick brown fox\n`;
  short.push(line);
  size += line.length;
}
const shortFile = join(root, "short.txt");
writeFileSync(shortFile, short.join(""));
const longLine = "x".repeat(64 * 1024 - 1) + "\n";
const longFile = join(root, "long.txt");
writeFileSync(longFile, longLine.repeat(Math.ceil(size / longLine.length)));

const { url, host } = await startHeadless(bin, root);
const browser = await chromium.launch({
  executablePath: process.env.KELVRO_CHROMIUM || "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic"],
});
try {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => typeof (/** @type {any} */ (window).__kelvroInvoke) === "function");
  /** @param {string} file */
  const run = (file) =>
    page.evaluate(
      async ([file, cwd]) => {
        const token = new URL(location.href).searchParams.get("token");
        const socket = new WebSocket(`ws://${location.host}/ipc?token=${token}`);
        await new Promise((resolve) => (socket.onopen = resolve));
        let lines = 0;
        let chars = 0;
        const t0 = performance.now();
        const done = new Promise((resolve) => {
          /** @type {Map<number, (m: any) => void>} */
          const channels = new Map([
            [
              1,
              (m) => {
                if (m.type === "exit") resolve(performance.now() - t0);
                else {
                  lines += 1;
                  chars += m.line.length;
                }
              },
            ],
          ]);
          socket.onmessage = (ev) => {
            const parsed = JSON.parse(ev.data);
            for (const frame of Array.isArray(parsed) ? parsed : [parsed]) {
              if (typeof frame.channel === "number") channels.get(frame.channel)?.(frame.message);
            }
          };
        });
        socket.send(
          JSON.stringify({ id: 1, cmd: "shell_exec", args: { args: { program: "cat", args: [file], cwd }, onEvent: { __channel__: 1 } } }),
        );
        const ms = /** @type {number} */ (await done);
        socket.close();
        return { ms, lines, chars };
      },
      /** @type {const} */ ([file, root]),
    );

  await run(longFile); // warm-up: the page cache, the page's compiled code
  /** @type {{ short: number[], long: number[] }} */
  const times = { short: [], long: [] };
  let counts = { short: { lines: 0, chars: 0 }, long: { lines: 0, chars: 0 } };
  for (let i = 0; i < runs; i++) {
    for (const which of /** @type {const} */ (["long", "short"])) {
      const r = await run(which === "short" ? shortFile : longFile);
      times[which].push(r.ms);
      counts[which] = { lines: r.lines, chars: r.chars };
    }
  }
  const mb = size / 1e6;
  for (const which of /** @type {const} */ (["short", "long"])) {
    const ms = median(times[which]);
    console.log(
      `${which === "short" ? "short lines   " : "64 KiB lines  "}: ${counts[which].lines} messages, ${(counts[which].chars / 1e6).toFixed(1)} M characters, median ${ms.toFixed(0)} ms (${(mb / (ms / 1000)).toFixed(1)} MB/s; runs ${times[which].map((t) => t.toFixed(0)).join(", ")})`,
    );
  }
  const ratio = median(times.long) / median(times.short);
  console.log(`short-line speed / 64 KiB speed: ${ratio.toFixed(3)}`);
} finally {
  await browser.close();
  host.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
}
