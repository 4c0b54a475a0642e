// Starts the stand-in backend once for the whole run on 127.0.0.1:5212 (the only
// plain-http port the host's HTTP grant allows) and hands its control token to the
// workers through the environment.
import { randomBytes } from "node:crypto";
import { rmSync } from "node:fs";
import { isolatedHome, startBackend, stop } from "../test/host_processes";
import { BACKEND_ORIGIN_VAR, CONTROL_TOKEN_VAR, program } from "./programs";

export default async function globalSetup(): Promise<() => Promise<void>> {
  program("KELVRO_HEADLESS_BIN");
  const { home, env } = isolatedHome("kelvro-e2e-backend-");
  const token = randomBytes(16).toString("hex");
  // The built-in answers stream without pauses between their events: what a test sees in the
  // middle of an answer, it scripts (a `sleep` or a `hang` step where it looks).
  const backend = await startBackend(program("KELVRO_BACKEND_BIN"), token, env, ["--chunk-delay-ms", "0"]);
  process.env[BACKEND_ORIGIN_VAR] = backend.match[1];
  process.env[CONTROL_TOKEN_VAR] = token;
  return async () => {
    await stop(backend.child, () => backend.child.kill("SIGTERM"));
    rmSync(home, { recursive: true, force: true });
  };
}
