// What each MCP tool wrapper tells the rest of the front end about its tool: the
// server it belongs to and whether the server marks it read-only. One map for the
// whole process; a wrapper registers itself when it is made.

export interface McpToolHint {
  /** The server's configured name, unchanged. */
  serverName: string;
  /** The tool's read-only annotation; false when the server gives none. */
  readOnlyHint: boolean;
}

/** Tool name ("mcp__<server>__<tool>") to its hint. Entries are never removed. */
const hints = new Map<string, McpToolHint>();

/** Called by a wrapper when it is made; a later wrapper of the same name replaces the entry. */
export function registerMcpToolHint(toolName: string, serverName: string, readOnlyHint: boolean | undefined): void {
  hints.set(toolName, { serverName, readOnlyHint: readOnlyHint === true });
}

/** The hint of a prefixed MCP tool name, or none when no wrapper registered it. */
export function mcpToolMeta(toolName: string): McpToolHint | undefined {
  return hints.get(toolName);
}
