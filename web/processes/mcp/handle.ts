// One configured MCP server: starts it through a new client and transport, keeps its status,
// last error, tools and stderr log, follows its notifications and its unexpected exit, and
// stops it. A stop (or a disable) that comes while a start is connecting wins: that start then
// changes nothing and sends no notice.
import { McpClient, McpStdio, platformMcpHost, type McpClientOptions, type McpHost } from "./client";
import type { McpServerConfig } from "./config";
import type { McpNotification, McpToolInfo } from "./protocol";

export type McpServerStatus = "pending" | "connected" | "failed" | "disabled";

export interface McpServerHandleOptions {
  config: McpServerConfig;
  onChanged?: () => void;
  /** Time-outs of the clients this handle makes (tests lower them). */
  clientOptions?: McpClientOptions;
  host?: McpHost;
}

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function textOf(value: unknown): string {
  if (value === undefined) return "";
  if (typeof value === "string") return value;
  return JSON.stringify(value) ?? "";
}

export class McpServerHandle {
  readonly config: McpServerConfig;
  readonly onChanged: (() => void) | undefined;
  status: McpServerStatus;
  errorMessage: string | null = null;
  tools: McpToolInfo[] = [];
  #client: McpClient | null = null;
  #transport: McpStdio | null = null;
  /** The transport whose stderr log is shown: the current one, or the last after a failure. */
  #logTransport: McpStdio | null = null;
  #startInFlight: Promise<void> | null = null;
  #notifUnsub: (() => void) | null = null;
  #clientOptions: McpClientOptions;
  #host: McpHost;

  constructor(options: McpServerHandleOptions) {
    this.config = options.config;
    this.onChanged = options.onChanged;
    this.status = options.config.disabled ? "disabled" : "pending";
    this.#clientOptions = options.clientOptions ?? {};
    this.#host = options.host ?? platformMcpHost;
  }

  get name(): string {
    return this.config.name;
  }

  get client(): McpClient | null {
    return this.#client;
  }

  get stderrLog(): string {
    return this.#logTransport?.stderrLog ?? "";
  }

  /** Connected, or just tried; fails only for a disabled handle. */
  async ensureConnected(): Promise<void> {
    if (this.status === "connected") return;
    if (this.status === "disabled") {
      throw new Error(`MCP server "${this.config.name}" 已被停用,到「设置 → MCP 扩展」启用后再调用`);
    }
    await this.start();
  }

  /** Starts the server; calls during a start share it. Never fails: a failure shows in the status. */
  start(): Promise<void> {
    if (this.#startInFlight) return this.#startInFlight;
    const run: Promise<void> = this.#runStart().finally(() => {
      if (this.#startInFlight === run) this.#startInFlight = null;
    });
    this.#startInFlight = run;
    return run;
  }

  async #runStart(): Promise<void> {
    if (this.config.disabled) {
      this.status = "disabled";
      return;
    }
    const changed = this.status !== "pending" || this.errorMessage !== null;
    this.status = "pending";
    this.errorMessage = null;
    const { command, args, env } = this.config;
    const transport = new McpStdio(env ? { command, args, env } : { command, args }, this.#host);
    const client = new McpClient(transport, this.#clientOptions);
    this.#transport = transport;
    this.#client = client;
    this.#logTransport = transport;
    if (changed) this.notifyChanged();

    transport.subscribeExit((code) => {
      if (this.#client !== client || this.status !== "connected") return;
      this.status = "failed";
      this.errorMessage = `MCP server 进程意外退出(exit code ${code === null ? "null" : String(code)})`;
      this.#drop();
      client.close().catch(() => undefined);
      this.notifyChanged();
    });
    this.#notifUnsub = client.subscribeNotification((n) => this.handleNotification(n));

    try {
      await client.connect();
      const tools = await client.listTools();
      if (this.#client !== client) return;
      this.tools = tools;
      this.status = "connected";
      this.errorMessage = null;
      this.notifyChanged();
    } catch (err) {
      // Stopped (or replaced) meanwhile: the stop's status stands.
      if (this.#client !== client) return;
      this.status = "failed";
      this.errorMessage = messageOf(err);
      this.#drop();
      await client.close().catch(() => undefined);
      this.notifyChanged();
    }
  }

  /** Forgets the client and transport; the stderr log stays readable. */
  #drop(): void {
    this.#notifUnsub?.();
    this.#notifUnsub = null;
    this.#client = null;
    this.#transport = null;
  }

  async stop(): Promise<void> {
    const client = this.#client;
    this.#drop();
    this.#logTransport = null;
    this.#startInFlight = null;
    this.status = this.config.disabled || this.status === "disabled" ? "disabled" : "pending";
    if (client) await client.close().catch(() => undefined);
    this.notifyChanged();
  }

  /** The flag lives in the handle only; "mcp.json" is not changed. */
  async setDisabled(flag: boolean): Promise<void> {
    if (flag) {
      this.status = "disabled";
      await this.stop();
    } else if (this.status === "disabled") {
      this.status = "pending";
      this.notifyChanged();
    }
  }

  handleNotification(notification: McpNotification): void {
    const params = notification.params ?? {};
    const log = (line: string, transport = this.#transport) => transport?.appendStderr(line);
    switch (notification.method) {
      case "notifications/message": {
        const level = typeof params.level === "string" ? params.level : "info";
        log(`[${level}] ${textOf(params.data)}`);
        break;
      }
      case "notifications/progress":
        log(`[progress] token=${textOf(params.progressToken)} ${textOf(params.progress)}/${params.total === undefined ? "?" : textOf(params.total)}`);
        break;
      case "notifications/tools/list_changed": {
        const client = this.#client;
        const transport = this.#transport;
        if (!client) break;
        client.listTools().then(
          (tools) => {
            if (this.#client !== client) return;
            this.tools = tools;
            log(`[tools] list 变更,已刷新(共 ${tools.length} 个)`, transport);
            this.notifyChanged();
          },
          (err: unknown) => log(`[tools] list 变更但刷新失败:${messageOf(err)}`, transport),
        );
        break;
      }
      case "notifications/cancelled":
        log(`[cancelled] ${JSON.stringify(params)}`);
        break;
      default:
        log(`[notif:${notification.method}] ${JSON.stringify(params)}`);
    }
  }

  notifyChanged(): void {
    this.onChanged?.();
  }
}
