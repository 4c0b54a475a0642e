// The JSON-RPC records of an MCP server's standard output, and the shapes the client makes
// of its answers: tools, annotations, call results. Every field of a server's answer is read
// defensively; a value of the wrong type reads as absent.

export const PROTOCOL_VERSION = "2024-11-05";
export const CLIENT_NAME = "云雀阁AI";
export const CLIENT_VERSION = "0.1.0";
/** Longest server instructions and tool descriptions kept. */
export const TEXT_LIMIT = 2048;

export interface McpRpcError {
  code: number;
  message: string;
  data?: unknown;
}

export type McpIncomingMessage =
  | { kind: "response"; msg: { jsonrpc: "2.0"; id: unknown; result?: unknown; error?: Record<string, unknown> } }
  | { kind: "notification"; msg: McpNotification };

export interface McpNotification {
  jsonrpc: "2.0";
  method: string;
  params?: Record<string, unknown>;
}

export interface McpToolAnnotations {
  readOnlyHint?: boolean;
  destructiveHint?: boolean;
  idempotentHint?: boolean;
  openWorldHint?: boolean;
  title?: string;
}

export interface McpToolInfo {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
  annotations: McpToolAnnotations;
}

/** The contents of an embedded resource: its address, type and either text or Base64 bytes. */
export interface McpResourceContents {
  uri?: string;
  mimeType?: string;
  text?: string;
  blob?: string;
}

export interface McpContentItem {
  type: string;
  text?: string;
  mimeType?: string;
  data?: string;
  /** A link to a resource ("resource_link"): its address and name. */
  uri?: string;
  name?: string;
  /** An embedded resource ("resource"); servers put its type inside it. */
  resource?: McpResourceContents;
}

export interface McpCallResult {
  content: McpContentItem[];
  isError: boolean;
}

export interface McpCapabilities {
  tools?: Record<string, unknown>;
  resources?: Record<string, unknown>;
  prompts?: Record<string, unknown>;
}

export interface McpServerInfo {
  name: string;
  version: string;
}

export class McpException extends Error {
  override name = "McpException";
}

export class McpRpcException extends Error {
  override name = "McpRpcException";
  readonly mcpError: McpRpcError;
  constructor(error: McpRpcError) {
    super(`McpRpcException(${String(error.code)}: ${String(error.message)})`);
    this.mcpError = error;
  }
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The text cut to `limit` characters with a marker; null stays null. */
export function truncateText(text: string, limit: number): string;
export function truncateText(text: string | null, limit: number): string | null;
export function truncateText(text: string | null, limit: number): string | null {
  if (text === null) return null;
  return text.length <= limit ? text : `${text.slice(0, limit)}… [truncated]`;
}

/** One standard-output line as a response or a notification; null for anything else. */
export function parseIncomingLine(line: string): McpIncomingMessage | null {
  if (line.trim() === "") return null;
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return null;
  }
  if (!isObject(value)) return null;
  if ("id" in value && ("result" in value || "error" in value)) {
    const msg: { jsonrpc: "2.0"; id: unknown; result?: unknown; error?: Record<string, unknown> } = { jsonrpc: "2.0", id: value.id };
    if ("result" in value) msg.result = value.result;
    if (isObject(value.error)) msg.error = value.error;
    return { kind: "response", msg };
  }
  // A request from the server (id and method) is neither: it is dropped, never answered.
  if (!("id" in value) && typeof value.method === "string") {
    const msg: McpNotification = { jsonrpc: "2.0", method: value.method };
    if (isObject(value.params)) msg.params = value.params;
    return { kind: "notification", msg };
  }
  return null;
}

export function toRpcError(error: Record<string, unknown>): McpRpcError {
  return { code: error.code as number, message: error.message as string, data: error.data };
}

export function toAnnotations(value: unknown): McpToolAnnotations {
  if (!isObject(value)) return {};
  const out: McpToolAnnotations = {};
  for (const key of ["readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"] as const) {
    if (typeof value[key] === "boolean") out[key] = value[key];
  }
  if (typeof value.title === "string") out.title = value.title;
  return out;
}

export function toToolInfo(value: Record<string, unknown>): McpToolInfo {
  return {
    name: typeof value.name === "string" ? value.name : "",
    description: typeof value.description === "string" ? truncateText(value.description, TEXT_LIMIT) : "",
    inputSchema: isObject(value.inputSchema) ? value.inputSchema : { type: "object" },
    annotations: toAnnotations(value.annotations),
  };
}

export function toCallResult(result: unknown): McpCallResult {
  const value = isObject(result) ? result : {};
  const content = (Array.isArray(value.content) ? (value.content as unknown[]) : []).filter(isObject).map((item) => {
    const out: McpContentItem = { type: typeof item.type === "string" ? item.type : "text" };
    if (typeof item.text === "string") out.text = item.text;
    if (typeof item.mimeType === "string") out.mimeType = item.mimeType;
    if (typeof item.data === "string") out.data = item.data;
    if (typeof item.uri === "string") out.uri = item.uri;
    if (typeof item.name === "string") out.name = item.name;
    if (isObject(item.resource)) {
      const r = item.resource;
      const resource: McpResourceContents = {};
      for (const key of ["uri", "mimeType", "text", "blob"] as const) {
        if (typeof r[key] === "string") resource[key] = r[key];
      }
      out.resource = resource;
    }
    return out;
  });
  return { content, isError: value.isError === true };
}

/** The one-line text of a content item. */
export function contentItemToText(item: McpContentItem): string {
  switch (item.type) {
    case "text":
      return item.text ?? "";
    case "image":
      return `[image: ${item.mimeType ?? "unknown"}, ${item.data?.length ?? 0} bytes]`;
    case "resource": {
      // The type sits inside the embedded resource; the item's own is the older place.
      const r = item.resource ?? {};
      const head = `[resource: ${r.mimeType ?? item.mimeType ?? "unknown"}${r.uri ? ` ${r.uri}` : ""}]`;
      if (r.text !== undefined) return r.text === "" ? head : `${head}\n${r.text}`;
      if (r.blob !== undefined) return `${head.slice(0, -1)}, ${r.blob.length} bytes base64]`;
      return head;
    }
    case "resource_link": {
      const parts = [item.name, item.uri].filter((x): x is string => typeof x === "string" && x !== "");
      const type = item.mimeType ? `, ${item.mimeType}` : "";
      return parts.length > 0 ? `[resource_link: ${parts.join(" ")}${type}]` : "[resource_link]";
    }
    default:
      return `[${item.type}]`;
  }
}
