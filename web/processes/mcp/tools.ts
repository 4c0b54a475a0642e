// The agent's MCP tools: one deferred wrapper per tool of a configured server (at most four
// MCP calls at a time across all servers, a stopped server started on demand, images passed on
// as content blocks), and the two tools that install and uninstall servers in "mcp.json".
import { z } from "zod";
import type { ContentBlock } from "../../engine/messages";
import { type PermissionCheck, type Tool, type ToolContext, type ToolEvent } from "../../engine/tool";
import { checkServerSpec } from "../../provision/plugins/server_spec";
import type { McpConfig, McpServerConfig } from "./config";
import type { McpServerHandle, McpServerStatus } from "./handle";
import { contentItemToText, McpRpcException, type McpCallResult, type McpToolInfo } from "./protocol";
import type { McpRegistry } from "./registry";
import { reloadFromConfig } from "./registry";
import { registerMcpToolHint } from "./tool_hints";

export const MCP_CALL_LIMIT = 4;
export const MCP_IMAGE_TYPES: readonly string[] = ["image/jpeg", "image/png", "image/gif", "image/webp"];
const SETTINGS_HINT = "到「设置 → MCP 扩展」可以看 stderr 日志辅助排查。";

function safePart(name: string): string {
  return name.replace(/[^A-Za-z0-9_-]/g, "_");
}

/** "mcp__<server>__<tool>", every character outside letters, digits, "_" and "-" made "_". */
export function mcpToolName(serverName: string, toolName: string): string {
  return `mcp__${safePart(serverName)}__${safePart(toolName)}`;
}

export class McpAbortError extends Error {
  override name = "AbortError";
}

/** The running MCP calls of the whole front end, at most four, and the calls waiting in order. */
export class McpCallSlots {
  #running = 0;
  #queue: { grant(): void }[] = [];
  readonly limit: number;

  constructor(limit = MCP_CALL_LIMIT) {
    this.limit = limit;
  }

  get running(): number {
    return this.#running;
  }

  get waiting(): number {
    return this.#queue.length;
  }

  acquire(signal?: AbortSignal): Promise<void> {
    if (signal?.aborted) return Promise.reject(new McpAbortError("Aborted"));
    if (this.#running < this.limit) {
      this.#running += 1;
      return Promise.resolve();
    }
    return new Promise<void>((resolve, reject) => {
      const waiter = {
        grant: () => {
          signal?.removeEventListener("abort", onAbort);
          resolve();
        },
      };
      const onAbort = () => {
        const at = this.#queue.indexOf(waiter);
        if (at < 0) return;
        this.#queue.splice(at, 1);
        reject(new McpAbortError("Aborted while waiting MCP slot"));
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      this.#queue.push(waiter);
    });
  }

  release(): void {
    this.#running -= 1;
    const next = this.#queue.shift();
    if (next) {
      this.#running += 1;
      next.grant();
    }
  }
}

export const mcpCallSlots = new McpCallSlots();

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function final(content: string, isError: boolean, contentBlocks?: ContentBlock[]): ToolEvent {
  return contentBlocks ? { type: "final", content, contentBlocks, isError } : { type: "final", content, isError };
}

/** The result text and, when an image is among them, the content blocks of a call's answer. */
export function convertCallResult(result: McpCallResult): { content: string; contentBlocks?: ContentBlock[]; isError: boolean } {
  const lines: string[] = [];
  const blocks: ContentBlock[] = [];
  let images = 0;
  for (const item of result.content) {
    if (item.type === "image" && item.data && item.mimeType && MCP_IMAGE_TYPES.includes(item.mimeType)) {
      blocks.push({ type: "image", source: { type: "base64", media_type: item.mimeType, data: item.data } });
      lines.push(`[image: ${item.mimeType}, ${item.data.length}B base64]`);
      images += 1;
    } else if (item.type === "text" && item.text) {
      blocks.push({ type: "text", text: item.text });
      lines.push(item.text);
    } else {
      const text = contentItemToText(item);
      if (text !== "") {
        blocks.push({ type: "text", text });
        lines.push(text);
      }
    }
  }
  let content = lines.join("\n");
  if (content === "") content = result.isError ? "工具返回错误(空内容)" : "(无内容)";
  return images > 0 ? { content, contentBlocks: blocks, isError: result.isError } : { content, isError: result.isError };
}

/** One tool of one configured server as a deferred agent tool. */
export class McpToolWrapper implements Tool {
  readonly name: string;
  readonly description: string;
  readonly inputSchema: Record<string, unknown>;
  readonly isDeferred = true;
  readonly isConcurrencySafe: boolean;
  readonly isDestructive: boolean;
  readonly maxResultChars = 50000;
  readonly handle: McpServerHandle;
  readonly tool: McpToolInfo;
  #slots: McpCallSlots;

  constructor(handle: McpServerHandle, tool: McpToolInfo, slots: McpCallSlots = mcpCallSlots) {
    this.handle = handle;
    this.tool = tool;
    this.#slots = slots;
    this.name = mcpToolName(handle.config.name, tool.name);
    this.description = tool.description || `[MCP] ${handle.config.name}.${tool.name}`;
    this.inputSchema = tool.inputSchema;
    const readOnly = tool.annotations.readOnlyHint === true;
    this.isConcurrencySafe = readOnly;
    this.isDestructive = readOnly ? false : (tool.annotations.destructiveHint ?? true);
    registerMcpToolHint(this.name, handle.config.name, tool.annotations.readOnlyHint);
  }

  get serverName(): string {
    return this.handle.config.name;
  }

  requiresApproval(): Promise<boolean> {
    return Promise.resolve(this.isDestructive);
  }

  checkPermissions(): Promise<PermissionCheck> {
    return Promise.resolve({ allowed: true });
  }

  async *call(input: Record<string, unknown>, ctx: Pick<ToolContext, "signal">): AsyncIterable<ToolEvent> {
    try {
      await this.#slots.acquire(ctx.signal);
    } catch {
      yield final("MCP 工具调用被取消（在等待并发槽位时）", true);
      return;
    }
    try {
      yield* this.#callInSlot(input, ctx.signal);
    } finally {
      this.#slots.release();
    }
  }

  async *#callInSlot(input: Record<string, unknown>, signal: AbortSignal | undefined): AsyncIterable<ToolEvent> {
    const handle = this.handle;
    const server = `"${handle.config.name}"`;
    if (handle.status !== "connected") {
      yield { type: "progress", data: { phase: "auto_start", server: handle.config.name, note: `MCP server ${server} 未运行,正在自动启动…` } };
      try {
        await handle.ensureConnected();
      } catch (err) {
        yield final(`无法启动 MCP server ${server}:${messageOf(err)}\n\n${SETTINGS_HINT}`, true);
        return;
      }
      // The start changed the status meanwhile.
      if ((handle.status as McpServerStatus) !== "connected") {
        yield final(`MCP server ${server} 启动失败:${handle.errorMessage ?? "未知原因"}\n\n${SETTINGS_HINT}`, true);
        return;
      }
    }
    const client = handle.client;
    if (!client) {
      yield final(`MCP server ${server} 状态异常:标记为已连接但 client 为空`, true);
      return;
    }
    let result: McpCallResult;
    try {
      const args: { name: string; arguments: Record<string, unknown>; signal?: AbortSignal } = { name: this.tool.name, arguments: input };
      if (signal) args.signal = signal;
      result = await client.callTool(args);
    } catch (err) {
      if (err instanceof McpRpcException) {
        yield final(`MCP 调用失败:${String(err.mcpError.message)}(code=${String(err.mcpError.code)})`, true);
      } else {
        yield final(`MCP 调用异常:${messageOf(err)}`, true);
      }
      return;
    }
    const out = convertCallResult(result);
    yield final(out.content, out.isError, out.contentBlocks);
  }
}

const INSTALL_DESCRIPTION = [
  "Writes an MCP server config into mcp.json and registers it in the current session immediately.",
  "",
  "Fields:",
  "- `name`: server alias, must be unique within `mcpServers` (an existing name is overwritten)",
  "- `command`: launch command (e.g. `uvx` / `npx` / `python` / `node`)",
  "- `args`: argument list for the command",
  "- `env` (optional): extra environment variables (API keys etc.)",
  "",
  "## When NOT to use",
  "- ❌ User is only asking what MCP is — explain, don't install",
  "- ❌ User hasn't explicitly named a specific server to install — likely a feasibility discussion, confirm first",
  "- ❌ Server is already configured — `mcpServers` overwrite may surprise the user; confirm",
].join("\n");

const UNINSTALL_DESCRIPTION = [
  "Removes an MCP server config from mcp.json and stops that server immediately.",
  "",
  "## When NOT to use",
  '- ❌ User only asked "which MCPs are installed" — list them, don\'t uninstall',
  "- ❌ User wants a temporary disable — use the disabled flag (not yet exposed as a tool), not a hard uninstall",
  "- ❌ Server doesn't exist — tell the user, don't iterate guesses on the name",
].join("\n");

const installSchema = z.strictObject({
  name: z.string().describe('server 别名,如 "simple-arxiv"'),
  command: z.string().describe('启动命令,如 "uvx" / "npx" / "python"'),
  args: z.array(z.string()).optional().describe('命令参数,如 ["mcp-simple-arxiv"]'),
  env: z.record(z.string(), z.string()).optional().describe("额外环境变量(API key 等)"),
});

const uninstallSchema = z.strictObject({
  name: z.string().describe("server 别名(mcpServers 里的 key)"),
});

function trimmed(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function textList(value: unknown): string[] | undefined {
  return Array.isArray(value) ? (value as unknown[]).map((a) => String(a)) : undefined;
}

function textMap(value: unknown): Record<string, string> | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, String(v)]));
}

export function createInstallMcpServerTool(registry: McpRegistry, config: McpConfig): Tool {
  return {
    name: "install_mcp_server",
    description: INSTALL_DESCRIPTION,
    inputSchema: installSchema,
    isConcurrencySafe: false,
    isDestructive: true,
    maxResultChars: 1000,
    requiresApproval: () => Promise.resolve(true),
    checkPermissions(input) {
      if (trimmed(input.name) === "") return Promise.resolve({ allowed: false, denyReason: "name 不能为空" });
      const command = trimmed(input.command);
      if (command === "") return Promise.resolve({ allowed: false, denyReason: "command 不能为空" });
      const spec: Record<string, unknown> = { command };
      const args = textList(input.args);
      if (args) spec.args = args;
      const env = textMap(input.env);
      if (env) spec.env = env;
      const reason = checkServerSpec("mcp_server", spec);
      return Promise.resolve(reason ? { allowed: false, denyReason: reason } : { allowed: true });
    },
    async *call(input) {
      const server: McpServerConfig = {
        name: trimmed(input.name),
        command: trimmed(input.command),
        args: textList(input.args) ?? [],
        disabled: false,
      };
      const env = textMap(input.env);
      if (env) server.env = env;
      const saved = await config.upsert(server);
      if (!saved.saved) {
        yield final(`❌ 写 mcp.json 失败:${saved.error ?? "未知"}`, true);
        return;
      }
      await reloadFromConfig(registry, config);
      yield final(
        `${saved.replaced ? "已更新" : "已安装"} MCP server "${server.name}":${server.command} ${server.args.join(" ")}\n\n` +
          "server 正在后台启动,稍后可在「设置 → MCP 扩展」看连接状态;若 30s 内未 connected,看 stderr 日志辅助排查(常见:命令找不到 / pip 包未装)。",
        false,
      );
    },
  };
}

export function createUninstallMcpServerTool(registry: McpRegistry, config: McpConfig): Tool {
  return {
    name: "uninstall_mcp_server",
    description: UNINSTALL_DESCRIPTION,
    inputSchema: uninstallSchema,
    isConcurrencySafe: false,
    isDestructive: true,
    maxResultChars: 500,
    requiresApproval: () => Promise.resolve(true),
    checkPermissions(input) {
      return Promise.resolve(trimmed(input.name) === "" ? { allowed: false, denyReason: "name 不能为空" } : { allowed: true });
    },
    async *call(input) {
      const name = trimmed(input.name);
      const removed = await config.remove(name);
      if (!removed.deleted) {
        yield final(`❌ 删 mcp.json 失败:${removed.error ?? "未知"}`, true);
        return;
      }
      await reloadFromConfig(registry, config);
      yield final(`已卸载 MCP server "${name}"。`, false);
    },
  };
}

