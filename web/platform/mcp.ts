// MCP server processes of the host: `mcpSpawn` starts a server whose standard streams carry
// one JSON text a line, `mcpWrite` sends it one line, `mcpClose` ends it.
//
// Wire protocol (app commands):
//   mcp_spawn  {args: {command, args, env}, onEvent} -> {id}
//   mcp_write  {id, line} -> null     ("McpServer id=<id> 不存在" for an unknown id)
//   mcp_close  {id} -> null           (also for an unknown id)
// Events: {type: "message", line} for each standard-output line, {type: "stderr", line} for
// each standard-error line, one {type: "exit", code}. The exit event is not ordered after the
// last lines. A server ended by `mcp_close` or by a signal has the code null.
import { Channel } from "./channel";
import { invoke } from "./ipc";
import type { SpawnResult } from "./shell";

export interface McpSpawnOptions {
  command: string;
  args: string[];
  /** Entries laid over the host's environment; null for none. */
  env: Record<string, string> | null;
}

export type McpEvent =
  | { type: "message"; line: string }
  | { type: "stderr"; line: string }
  | { type: "exit"; code: number | null };

/** A started server's event subscription; `close` stops delivery of later events. */
export interface McpEventChannel {
  close(): void;
}

/**
 * Starts the server; its events arrive on `onEvent` (possibly before this resolves) until the
 * returned channel is closed. Rejects with the host's text when the program cannot be started.
 */
export async function mcpSpawn(
  options: McpSpawnOptions,
  onEvent: (event: McpEvent) => void,
): Promise<SpawnResult & { channel: McpEventChannel }> {
  const channel = new Channel<McpEvent>(onEvent);
  try {
    const { id } = await invoke<SpawnResult>("mcp_spawn", { args: options, onEvent: channel });
    return { id, channel };
  } catch (err) {
    channel.close();
    throw err;
  }
}

export function mcpWrite(id: number, line: string): Promise<void> {
  return invoke<void>("mcp_write", { id, line });
}

export function mcpClose(id: number): Promise<void> {
  return invoke<void>("mcp_close", { id });
}
