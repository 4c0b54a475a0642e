// The MCP client side of the front end.
export { mcpToolMeta, registerMcpToolHint, type McpToolHint } from "./tool_hints";
