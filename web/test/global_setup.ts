// Starts the real stand-in backend and the real headless host once for all
// integration test files, and tells the tests where they are (`inject`).
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless KELVRO_BACKEND_BIN=…/kelvro-backend npm run test:integration
//
// Without both variables nothing is started and every integration test skips.
// The backend must own 127.0.0.1:5212: the host's HTTP grant lets the page reach
// plain-http loopback on that port only.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import type { TestProject } from "vitest/node";
import { BACKEND_PORT, MISSING_BINARIES_TEXT, type IntegrationHosts } from "./hosts";

// Guards against a hung start, not measurements.
const READY_WAIT_MS = 30_000;
const EXIT_WAIT_MS = 10_000;
// Another run may still hold the port for a while: the backend is started again
// until this much time has passed.
const PORT_WAIT_MS = 60_000;
const PORT_RETRY_PAUSE_MS = 1_000;

const HEADLESS_READY = /^KELVRO_HEADLESS (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)$/;
const BACKEND_READY = /^KELVRO_BACKEND (http:\/\/127\.0\.0\.1:\d+)$/;

/** Starts `bin` and resolves with the first stdout line matching `ready`. */
function start(
  name: string,
  bin: string,
  args: string[],
  env: NodeJS.ProcessEnv,
  ready: RegExp,
): Promise<{ child: ChildProcess; match: RegExpMatchArray }> {
  // Standard input stays open: the headless host ends when it closes.
  const child = spawn(bin, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  const stderrLines: string[] = [];
  createInterface({ input: child.stderr! }).on("line", (line) => {
    stderrLines.push(line);
    if (stderrLines.length > 200) stderrLines.shift();
    if (process.env.KELVRO_TEST_VERBOSE) console.error(`[${name}] ${line}`);
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${name} printed no ready line within ${READY_WAIT_MS} ms:\n${stderrLines.join("\n")}`));
    }, READY_WAIT_MS);
    createInterface({ input: child.stdout! }).on("line", (line) => {
      const match = line.match(ready);
      if (!match) return;
      clearTimeout(timer);
      resolve({ child, match });
    });
    child.on("error", (err) => {
      clearTimeout(timer);
      reject(new Error(`${name} (${bin}) could not start: ${err.message}`));
    });
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      const err = new Error(`${name} ended before it was ready (exit ${code ?? signal}):\n${stderrLines.join("\n")}`);
      reject(Object.assign(err, { exitCode: code }));
    });
  });
}

function stop(child: ChildProcess, how: () => void): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      resolve();
    }, EXIT_WAIT_MS);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    how();
  });
}

/** Starts the backend on its port, waiting a while when the port is still taken (exit 1). */
async function startBackend(bin: string, controlToken: string, env: NodeJS.ProcessEnv) {
  // A fixed code and no pause between two codes for one number, so tests can sign in freely.
  const args = ["--port", String(BACKEND_PORT), "--sms-code", "123456", "--sms-interval", "0", "--control-token", controlToken];
  const until = Date.now() + PORT_WAIT_MS;
  for (;;) {
    try {
      return await start("backend", bin, args, env, BACKEND_READY);
    } catch (err) {
      const portTaken = (err as { exitCode?: unknown }).exitCode === 1;
      if (!portTaken) throw err;
      if (Date.now() >= until) {
        throw new Error(`127.0.0.1:${BACKEND_PORT} stays taken (another kelvro-backend running?): ${(err as Error).message}`);
      }
      await new Promise((resolve) => setTimeout(resolve, PORT_RETRY_PAUSE_MS));
    }
  }
}

export default async function setup(project: TestProject): Promise<(() => Promise<void>) | undefined> {
  const headlessBin = process.env.KELVRO_HEADLESS_BIN;
  const backendBin = process.env.KELVRO_BACKEND_BIN;
  if (!headlessBin || !backendBin) {
    console.warn(`[integration] ${MISSING_BINARIES_TEXT}`);
    project.provide("kelvroHosts", null);
    return undefined;
  }

  const home = mkdtempSync(join(tmpdir(), "kelvro-web-it-"));
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_STATE_HOME: join(home, "state"),
  };
  for (const dir of ["config", "data", "cache", "state", "Documents"]) mkdirSync(join(home, dir), { recursive: true });

  const controlToken = randomBytes(16).toString("hex");
  const started: ChildProcess[] = [];
  try {
    const backend = await startBackend(backendBin, controlToken, env);
    started.push(backend.child);
    const headless = await start("headless", headlessBin, [], env, HEADLESS_READY);
    started.push(headless.child);

    const hosts: IntegrationHosts = {
      headlessUrl: headless.match[1]!,
      backendOrigin: backend.match[1]!,
      controlToken,
      home,
    };
    project.provide("kelvroHosts", hosts);
  } catch (err) {
    for (const child of started) child.kill("SIGKILL");
    rmSync(home, { recursive: true, force: true });
    throw err;
  }

  return async () => {
    const [backend, headless] = started;
    if (headless) await stop(headless, () => headless.stdin?.end());
    if (backend) await stop(backend, () => backend.kill("SIGTERM"));
    rmSync(home, { recursive: true, force: true });
  };
}
