// Where the browser tests find the programs they start, and how the global setup tells
// the workers about the backend it started.
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

/** Folder for the screenshots a person should look at, and (results/) failing tests' traces. */
export const ARTIFACTS_DIR = join(here, "artifacts");

const defaults = {
  KELVRO_HEADLESS_BIN: resolve(here, "../../build/src/kelvro-headless"),
  KELVRO_BACKEND_BIN: resolve(here, "../../build/backend/kelvro-backend"),
};

/** The program named by the variable, else the one in ../build; throws when it is missing. */
export function program(variable: keyof typeof defaults): string {
  const path = process.env[variable] || defaults[variable];
  if (!existsSync(path)) throw new Error(`${variable}: no program at ${path} (build first, or set ${variable})`);
  return path;
}

// Set by the global setup for the workers.
export const BACKEND_ORIGIN_VAR = "KELVRO_E2E_BACKEND_ORIGIN";
export const CONTROL_TOKEN_VAR = "KELVRO_E2E_CONTROL_TOKEN";
