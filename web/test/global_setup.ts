// Starts the real stand-in backend once for all integration test files, and one real
// headless host (with its own HOME, secrets file and page fixture) for each Vitest worker,
// and tells the tests where they are (`inject`).
//
//   KELVRO_HEADLESS_BIN=…/kelvro-headless KELVRO_BACKEND_BIN=…/kelvro-backend npm run test:integration
//
// Without both variables nothing is started and every integration test skips.
// The backend must own 127.0.0.1:5212: the host's HTTP grant lets the page reach
// plain-http loopback on that port only. So there is one backend, and a file that uses its
// run-wide state takes the lock served here (test/backend_lock.ts).
import { randomBytes } from "node:crypto";
import { rmSync } from "node:fs";
import { join } from "node:path";
import type { TestProject } from "vitest/node";
import { serveBackendLock, type BackendLockServer } from "./backend_lock";
import { HEADLESS_READY, isolatedHome, start, startBackend, stop, type Started } from "./host_processes";
import { MISSING_BINARIES_TEXT, type IntegrationHosts } from "./hosts";
import { PageFixture } from "./page_fixture";

/** The workers that run files at once; each needs a host of its own. */
function workerCount(project: TestProject): number {
  const configured = project.config.maxWorkers;
  return typeof configured === "number" && configured >= 1 ? configured : 1;
}

export default async function setup(project: TestProject): Promise<(() => Promise<void>) | undefined> {
  const headlessBin = process.env.KELVRO_HEADLESS_BIN;
  const backendBin = process.env.KELVRO_BACKEND_BIN;
  if (!headlessBin || !backendBin) {
    console.warn(`[integration] ${MISSING_BINARIES_TEXT}`);
    project.provide("kelvroHosts", null);
    return undefined;
  }

  const backendHome = isolatedHome("kelvro-web-it-backend-");
  const homes = [backendHome.home];
  const controlToken = randomBytes(16).toString("hex");
  let backendChild: Started["child"] | null = null;
  const headlessChildren: Started["child"][] = [];
  const pages: PageFixture[] = [];
  let lock: BackendLockServer | null = null;
  const backendLock = join(backendHome.home, "backend.lock");

  /** One worker's host: its own HOME and page fixture, the secrets in a file below that HOME. */
  const startHost = async (worker: number, backendOrigin: string): Promise<IntegrationHosts> => {
    const { home, env } = isolatedHome(`kelvro-web-it-${worker}-`);
    homes.push(home);
    const fixture = new PageFixture();
    pages.push(fixture);
    await fixture.start();
    // Sensitive values go to a file-backed store: no desktop keyring runs here.
    const secretsFile = join(home, "secrets.json");
    const headless = await start(`headless ${worker}`, headlessBin, ["--secrets-file", secretsFile, ...fixture.hostArgs()], env, HEADLESS_READY);
    headlessChildren.push(headless.child);
    return { headlessUrl: headless.match[1]!, backendOrigin, controlToken, home, secretsFile, pageFixture: fixture.address, backendLock };
  };

  const cleanUp = async () => {
    // A headless host ends when its standard input closes.
    await Promise.all(headlessChildren.map((child) => stop(child, () => child.stdin?.end())));
    const backend = backendChild;
    if (backend) await stop(backend, () => backend.kill("SIGTERM"));
    await Promise.all(pages.map((fixture) => fixture.stop()));
    await lock?.stop();
    for (const home of homes) rmSync(home, { recursive: true, force: true });
  };

  try {
    lock = await serveBackendLock(backendLock);
    const backend = await startBackend(backendBin, controlToken, backendHome.env);
    backendChild = backend.child;
    const workers = Array.from({ length: workerCount(project) }, (_, i) => i + 1);
    const hosts = await Promise.all(workers.map((worker) => startHost(worker, backend.match[1]!)));
    project.provide("kelvroHosts", hosts);
  } catch (err) {
    for (const child of [...headlessChildren, backendChild]) child?.kill("SIGKILL");
    await cleanUp();
    throw err;
  }
  return cleanUp;
}
