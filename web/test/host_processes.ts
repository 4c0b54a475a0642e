// Starting and stopping the real kelvro-headless and kelvro-backend programs for tests:
// shared by the integration tests' global setup and the browser tests' fixtures.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

/** The port the backend must own: the only plain-http port the host's HTTP grant allows. */
export const BACKEND_PORT = 5212;
/** The SMS code the test backend accepts for every phone. */
export const SMS_CODE = "123456";

export const HEADLESS_READY = /^KELVRO_HEADLESS (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)$/;
export const BACKEND_READY = /^KELVRO_BACKEND (http:\/\/127\.0\.0\.1:\d+)$/;

// Guards against a hung start, not measurements.
const READY_WAIT_MS = 30_000;
const EXIT_WAIT_MS = 10_000;
// Another test run on the same machine may hold the port for a few minutes: the backend
// is started again until this much time has passed.
const PORT_WAIT_MS = 300_000;
const PORT_RETRY_PAUSE_MS = 1_000;
const KEPT_STDERR_LINES = 400;

export interface Started {
  child: ChildProcess;
  match: RegExpMatchArray;
  /** The last lines the program printed on standard error. */
  stderr: string[];
}

/** Starts `bin` and resolves once its standard output printed a line matching `ready`. */
export function start(
  name: string,
  bin: string,
  args: string[],
  env: NodeJS.ProcessEnv,
  ready: RegExp,
): Promise<Started> {
  // Standard input stays open: the headless host ends when it closes, so it cannot
  // outlive the test process.
  const child = spawn(bin, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  const stderr: string[] = [];
  createInterface({ input: child.stderr }).on("line", (line) => {
    stderr.push(line);
    if (stderr.length > KEPT_STDERR_LINES) stderr.shift();
    if (process.env.KELVRO_TEST_VERBOSE) console.error(`[${name}] ${line}`);
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${name} printed no ready line within ${READY_WAIT_MS} ms:\n${stderr.join("\n")}`));
    }, READY_WAIT_MS);
    createInterface({ input: child.stdout }).on("line", (line) => {
      const match = line.match(ready);
      if (!match) return;
      clearTimeout(timer);
      resolve({ child, match, stderr });
    });
    child.on("error", (err) => {
      clearTimeout(timer);
      reject(new Error(`${name} (${bin}) could not start: ${err.message}`));
    });
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      const err = new Error(`${name} ended before it was ready (exit ${code ?? signal}):\n${stderr.join("\n")}`);
      reject(Object.assign(err, { exitCode: code }));
    });
  });
}

/**
 * Asks a child to end (`how`), waits for it, and kills it when it does not end in time.
 * Answers whether it ended on its own.
 */
export function stop(child: ChildProcess, how: () => void): Promise<boolean> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      resolve(false);
    }, EXIT_WAIT_MS);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve(true);
    });
    how();
  });
}

/**
 * Starts the backend on its port with the control token, the fixed SMS code and no pause
 * between two codes for one number (and `extraArgs`), waiting a while when the port is still
 * taken (exit 1).
 */
export async function startBackend(bin: string, controlToken: string, env: NodeJS.ProcessEnv, extraArgs: string[] = []): Promise<Started> {
  const args = ["--port", String(BACKEND_PORT), "--sms-code", SMS_CODE, "--sms-interval", "0", "--control-token", controlToken, ...extraArgs];
  const until = Date.now() + PORT_WAIT_MS;
  for (;;) {
    try {
      return await start("backend", bin, args, env, BACKEND_READY);
    } catch (err) {
      const portTaken = (err as { exitCode?: unknown }).exitCode === 1;
      if (!portTaken) throw err;
      if (Date.now() >= until) {
        throw new Error(`127.0.0.1:${BACKEND_PORT} stays taken (another kelvro-backend running?): ${(err as Error).message}`, {
          cause: err,
        });
      }
      await new Promise((resolve) => setTimeout(resolve, PORT_RETRY_PAUSE_MS));
    }
  }
}

export interface IsolatedHome {
  home: string;
  /** The environment with HOME and XDG_* pointed into `home`. */
  env: NodeJS.ProcessEnv;
  configDir: string;
  dataDir: string;
}

/** A fresh temporary HOME with its XDG folders, so a program sees nothing of the user's. */
export function isolatedHome(prefix: string): IsolatedHome {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const dirs = { config: join(home, "config"), data: join(home, "data"), cache: join(home, "cache"), state: join(home, "state") };
  for (const dir of [...Object.values(dirs), join(home, "Documents")]) mkdirSync(dir, { recursive: true });
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_STATE_HOME: dirs.state,
  };
  return { home, env, configDir: dirs.config, dataDir: dirs.data };
}
