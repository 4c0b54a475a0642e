// The MCP client side of the front end: the client and transport, the servers of "mcp.json"
// with their handles and registry, and the agent's MCP tools.
export { mcpToolMeta, registerMcpToolHint, type McpToolHint } from "./tool_hints";
/** The tool-name index of the MCP wrappers (what the chat view's summary reads). */
export { mcpToolMeta as McpToolHintIndex } from "./tool_hints";
export { CALL_TIMEOUT_MS, INITIALIZE_TIMEOUT_MS, McpClient, McpStdio, platformMcpHost, type McpClientOptions, type McpHost } from "./client";
export { McpConfig, MCP_CONFIG_FILE, type McpRemoveResult, type McpServerConfig, type McpUpsertResult } from "./config";
export { McpServerHandle, type McpServerStatus } from "./handle";
export {
  contentItemToText,
  McpException,
  McpRpcException,
  parseIncomingLine,
  truncateText,
  type McpCallResult,
  type McpContentItem,
  type McpIncomingMessage,
  type McpToolAnnotations,
  type McpToolInfo,
} from "./protocol";
export { loadUserAndPluginServers, McpRegistry, reloadFromConfig, sameServerConfig } from "./registry";
export {
  convertCallResult,
  createInstallMcpServerTool,
  createUninstallMcpServerTool,
  McpCallSlots,
  mcpCallSlots,
  McpToolWrapper,
  mcpToolName,
} from "./tools";

import type { McpConfig } from "./config";
import type { McpRegistry } from "./registry";

declare module "../../engine/shared_services" {
  interface SharedServiceTypes {
    /** The one loader of "mcp.json". */
    mcpConfig: McpConfig;
    /** The one registry of MCP server handles. */
    mcpRegistry: McpRegistry;
  }
}
