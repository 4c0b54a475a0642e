// The MCP client side of the front end: the client and transport over the host's server
// processes, and the tool-name index of the MCP wrappers.
export { mcpToolMeta, registerMcpToolHint, type McpToolHint } from "./tool_hints";
export { CALL_TIMEOUT_MS, INITIALIZE_TIMEOUT_MS, McpClient, McpStdio, platformMcpHost, type McpClientOptions, type McpHost } from "./client";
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
