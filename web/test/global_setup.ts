// Starts the real stand-in backend and the real headless host once for all
// integration test files, and tells the tests where they are (`inject`).
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless KELVRO_BACKEND_BIN=…/kelvro-backend npm run test:integration
//
// Without both variables nothing is started and every integration test skips.
// The backend must own 127.0.0.1:5212: the host's HTTP grant lets the page reach
// plain-http loopback on that port only.
import { randomBytes } from "node:crypto";
import { rmSync } from "node:fs";
import { join } from "node:path";
import type { TestProject } from "vitest/node";
import { HEADLESS_READY, isolatedHome, start, startBackend, stop, type Started } from "./host_processes";
import { MISSING_BINARIES_TEXT, type IntegrationHosts } from "./hosts";
import { PageFixture } from "./page_fixture";

export default async function setup(project: TestProject): Promise<(() => Promise<void>) | undefined> {
  const headlessBin = process.env.KELVRO_HEADLESS_BIN;
  const backendBin = process.env.KELVRO_BACKEND_BIN;
  if (!headlessBin || !backendBin) {
    console.warn(`[integration] ${MISSING_BINARIES_TEXT}`);
    project.provide("kelvroHosts", null);
    return undefined;
  }

  const { home, env } = isolatedHome("kelvro-web-it-");
  const controlToken = randomBytes(16).toString("hex");
  const started: Started["child"][] = [];
  const pages = new PageFixture();
  try {
    await pages.start();
    const backend = await startBackend(backendBin, controlToken, env);
    started.push(backend.child);
    // Sensitive values go to a file-backed store: no desktop keyring runs here.
    const secretsFile = join(home, "secrets.json");
    const headless = await start("headless", headlessBin, ["--secrets-file", secretsFile, ...pages.hostArgs()], env, HEADLESS_READY);
    started.push(headless.child);

    const hosts: IntegrationHosts = {
      headlessUrl: headless.match[1]!,
      backendOrigin: backend.match[1]!,
      controlToken,
      home,
      secretsFile,
      pageFixture: pages.address,
    };
    project.provide("kelvroHosts", hosts);
  } catch (err) {
    for (const child of started) child.kill("SIGKILL");
    await pages.stop();
    rmSync(home, { recursive: true, force: true });
    throw err;
  }

  return async () => {
    const [backend, headless] = started;
    if (headless) await stop(headless, () => headless.stdin?.end());
    if (backend) await stop(backend, () => backend.kill("SIGTERM"));
    await pages.stop();
    rmSync(home, { recursive: true, force: true });
  };
}
