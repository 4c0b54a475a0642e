// `npm test`: the three Vitest runs of the front end. The integration run spends most of its
// time waiting on the real hosts, one file after another, so it runs beside the unit run and
// then the browser run instead of after them. Its output is kept and printed once the other
// two have ended, so no run's lines are mixed into another's. Exits non-zero when any failed.
import { spawn } from "node:child_process";

const VITEST = ["vitest", "run"];

/** Runs `npx vitest run …args`; with `keep`, its output is collected instead of shown. */
function vitest(args, keep) {
  const child = spawn("npx", [...VITEST, ...args], { stdio: keep ? ["ignore", "pipe", "pipe"] : "inherit" });
  const output = [];
  if (keep) {
    child.stdout.on("data", (chunk) => output.push(chunk));
    child.stderr.on("data", (chunk) => output.push(chunk));
  }
  return new Promise((resolve) => {
    child.on("error", (err) => {
      output.push(Buffer.from(`vitest could not start: ${err.message}\n`));
      resolve({ code: 1, output });
    });
    child.on("close", (code, signal) => resolve({ code: code ?? (signal ? 1 : 0), output }));
  });
}

const integration = vitest(["-c", "test/vitest.integration.config.ts"], true);
const unit = await vitest([], false);
const browser = await vitest(["-c", "test/vitest.browser.config.ts"], false);
const integrated = await integration;
for (const chunk of integrated.output) process.stdout.write(chunk);
process.exitCode = [unit, browser, integrated].some((r) => r.code !== 0) ? 1 : 0;
