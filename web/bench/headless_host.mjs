// @ts-check
// Starts a kelvro-headless for a benchmark with its own HOME and XDG folders below
// `root`, and waits for its ready line.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";

/**
 * @param {string} headlessBin the kelvro-headless program
 * @param {string} root a folder for HOME ("home"), "config" and "data"
 * @param {string[]} [args] flags of the host
 * @returns {Promise<{ url: string, host: import("node:child_process").ChildProcess }>}
 */
export async function startHeadless(headlessBin, root, args = []) {
  const env = { ...process.env, HOME: join(root, "home"), XDG_CONFIG_HOME: join(root, "config"), XDG_DATA_HOME: join(root, "data") };
  const host = spawn(headlessBin, args, { env, stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    createInterface({ input: /** @type {any} */ (host.stdout) }).once("line", (line) => {
      const m = /^KELVRO_HEADLESS (\S+)$/.exec(line);
      if (m) resolve(m[1]);
      else reject(new Error(line));
    });
    host.once("exit", (code) => reject(new Error(`kelvro-headless ended (${code}) before it was ready`)));
  });
  return { url, host };
}
