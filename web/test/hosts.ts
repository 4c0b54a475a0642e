// What the integration tests get to know about the hosts that the global setup
// started, and small helpers around them. Each Vitest worker has a headless host of its
// own (with its own HOME, secrets file and page fixture); the backend is one for the run.
import { inject } from "vitest";

import type { PageFixtureAddress } from "./page_fixture";

export { BACKEND_PORT } from "./host_processes";

export const MISSING_BINARIES_TEXT =
  "integration tests skipped: set KELVRO_HEADLESS_BIN and KELVRO_BACKEND_BIN to the built kelvro-headless and kelvro-backend";

export interface IntegrationHosts {
  /** The headless host's ready URL: http://127.0.0.1:<port>/?token=<t>. */
  headlessUrl: string;
  /** http://127.0.0.1:5212 */
  backendOrigin: string;
  /** Value of X-Kelvro-Control-Token for /__control/. */
  controlToken: string;
  /** HOME of this worker's host (a temporary folder). */
  home: string;
  /** The headless host's store of sensitive values (JSON: owner -> key -> value). */
  secretsFile: string;
  /** The HTTPS page fixture the host reaches under the "*.kelvro.test" names. */
  pageFixture: PageFixtureAddress;
  /** The Unix socket of the lock a file takes to have the backend to itself (test/backend_lock.ts). */
  backendLock: string;
}

declare module "vitest" {
  export interface ProvidedContext {
    /** One entry per worker, in the order of `VITEST_POOL_ID` (1, 2, …). */
    kelvroHosts: IntegrationHosts[] | null;
  }
}

/** This worker's hosts, or null when the integration tests skip. */
export function integrationHosts(): IntegrationHosts | null {
  let all: IntegrationHosts[] | null;
  try {
    all = inject("kelvroHosts") ?? null;
  } catch {
    return null;
  }
  if (!all) return null;
  const worker = Number(process.env.VITEST_POOL_ID ?? "1");
  const hosts = all[worker - 1];
  if (!hosts) throw new Error(`no headless host for worker ${worker}: the global setup started ${all.length}`);
  return hosts;
}

/** The started hosts; throws when there are none (use inside tests that skip without them). */
export function requireHosts(): IntegrationHosts {
  const hosts = integrationHosts();
  if (!hosts) throw new Error(MISSING_BINARIES_TEXT);
  return hosts;
}

/** Text for `describe.skipIf` names, so a skipped suite says why. */
export function skipReason(): string {
  return integrationHosts() ? "" : ` (skipped: ${MISSING_BINARIES_TEXT})`;
}
