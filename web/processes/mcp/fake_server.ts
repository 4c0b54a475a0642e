// Where the tests' MCP server lives and how to read what it received.
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

/** The Python test server (standard library only). */
export const FAKE_MCP_SERVER = fileURLToPath(new URL("../../../tests/mcp/fake_mcp_server.py", import.meta.url));

/** A fresh path for the server's log of received lines. */
export function freshLogPath(): string {
  return join(mkdtempSync(join(tmpdir(), "kelvro-mcp-")), "received.log");
}

/** The lines the server received so far, parsed where they are JSON. */
export function receivedLines(logPath: string): unknown[] {
  if (!existsSync(logPath)) return [];
  return readFileSync(logPath, "utf8")
    .split("\n")
    .filter((l) => l !== "")
    .map((l) => {
      try {
        return JSON.parse(l) as unknown;
      } catch {
        return l;
      }
    });
}

/** The methods of the received lines, in order. */
export function receivedMethods(logPath: string): string[] {
  return receivedLines(logPath).map((l) => (l as { method?: string }).method ?? "?");
}

/** The server's command and arguments. */
export function fakeServer(...args: string[]): { command: string; args: string[] } {
  return { command: "python3", args: [FAKE_MCP_SERVER, ...args] };
}
