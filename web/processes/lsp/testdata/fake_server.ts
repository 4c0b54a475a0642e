// Where the tests' language server lives, and helpers to read what it received.
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

export const FAKE_LSP_SERVER = fileURLToPath(new URL("./fake_lsp_server.py", import.meta.url));

/** The python3 the host starts the test server with. */
export const PYTHON = "python3";

/** The arguments that start the test server with `flags`. */
export function fakeServerArgs(...flags: string[]): string[] {
  return ["-u", FAKE_LSP_SERVER, ...flags];
}

export interface LoggedMessage {
  id?: unknown;
  method?: string;
  params?: Record<string, unknown>;
}

/** The messages the server logged with --log, in order. */
export function readServerLog(file: string): LoggedMessage[] {
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line) as LoggedMessage);
}
