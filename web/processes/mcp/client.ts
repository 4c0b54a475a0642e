// The MCP client over one server's standard streams: `McpStdio` starts the server through the
// host and carries its lines, `McpClient` numbers requests, matches answers by id, applies
// time-outs and aborts, runs the initialize handshake and offers the tools calls. Each start
// of a server makes a new transport and a new client; neither is used again once closed.
import { mcpClose, mcpSpawn, mcpWrite, type McpEvent, type McpEventChannel, type McpSpawnOptions } from "../../platform/mcp";
import {
  CLIENT_NAME,
  CLIENT_VERSION,
  isObject,
  McpException,
  McpRpcException,
  parseIncomingLine,
  PROTOCOL_VERSION,
  TEXT_LIMIT,
  toCallResult,
  toRpcError,
  toToolInfo,
  truncateText,
  type McpCallResult,
  type McpCapabilities,
  type McpIncomingMessage,
  type McpNotification,
  type McpServerInfo,
  type McpToolInfo,
} from "./protocol";

export const INITIALIZE_TIMEOUT_MS = 90_000;
export const CALL_TIMEOUT_MS = 60_000;
const STDERR_TAIL_CHARS = 800;

/** What the transport needs of the host (the platform's commands unless a test gives others). */
export interface McpHost {
  spawn(options: McpSpawnOptions, onEvent: (event: McpEvent) => void): Promise<{ id: number; channel: McpEventChannel }>;
  write(id: number, line: string): Promise<void>;
  close(id: number): Promise<void>;
}

export const platformMcpHost: McpHost = { spawn: mcpSpawn, write: mcpWrite, close: mcpClose };

export interface McpStdioOptions {
  command: string;
  args: string[];
  env?: Record<string, string>;
}

function warn(tag: string, err: unknown): void {
  console.warn(tag, err);
}

export class McpStdio {
  /** Growth limit of the kept stderr log, in characters. */
  static readonly MAX_STDERR_BUFFER = 64 * 1024 * 1024;

  readonly options: McpStdioOptions;
  #host: McpHost;
  #id: number | null = null;
  #starting: Promise<void> | null = null;
  #closed = false;
  #exited = false;
  #exitCode: number | null | undefined = undefined;
  #channel: McpEventChannel | null = null;
  #stderr = "";
  #incoming = new Set<(message: McpIncomingMessage) => void>();
  #exit = new Set<(code: number | null) => void>();

  constructor(options: McpStdioOptions, host: McpHost = platformMcpHost) {
    this.options = options;
    this.#host = host;
  }

  get id(): number | null {
    return this.#id;
  }

  get stderrLog(): string {
    return this.#stderr;
  }

  get isAlive(): boolean {
    return this.#id !== null && !this.#exited;
  }

  /** The exit code once the server has ended (null without one); undefined while it runs. */
  get exitCode(): number | null | undefined {
    return this.#exitCode;
  }

  start(): Promise<void> {
    if (this.#id !== null) return Promise.resolve();
    if (this.#closed) return Promise.reject(new McpException("Transport 已关闭"));
    this.#starting ??= this.#spawn();
    return this.#starting;
  }

  async #spawn(): Promise<void> {
    const { command, args, env } = this.options;
    const { id, channel } = await this.#host.spawn({ command, args, env: env ?? null }, (event) => this.#onEvent(event));
    this.#channel = channel;
    if (this.#closed) {
      // Closed while the host was starting it: the server must not outlive its transport
      // (its exit still arrives, and releases the channel).
      await this.#host.close(id).catch(() => undefined);
      throw new McpException("Transport 已关闭");
    }
    this.#id = id;
  }

  async send(message: unknown): Promise<void> {
    if (this.#id === null) throw new Error("Transport 未 start");
    await this.#host.write(this.#id, JSON.stringify(message));
  }

  async close(): Promise<void> {
    this.#closed = true;
    const id = this.#id;
    if (id === null) return;
    this.#id = null;
    if (this.#exited) this.#releaseChannel();
    await this.#host.close(id).catch(() => undefined);
  }

  subscribeIncoming(listener: (message: McpIncomingMessage) => void): () => void {
    this.#incoming.add(listener);
    return () => this.#incoming.delete(listener);
  }

  subscribeExit(listener: (code: number | null) => void): () => void {
    this.#exit.add(listener);
    return () => this.#exit.delete(listener);
  }

  appendStderr(text: string): void {
    if (this.#stderr.length < McpStdio.MAX_STDERR_BUFFER) this.#stderr += `${text}\n`;
  }

  #releaseChannel(): void {
    this.#channel?.close();
    this.#channel = null;
  }

  #onEvent(event: McpEvent): void {
    if (event.type === "message") {
      if (typeof event.line !== "string") return;
      const message = parseIncomingLine(event.line);
      if (!message) return;
      for (const listener of [...this.#incoming]) {
        try {
          listener(message);
        } catch (err) {
          warn("[McpStdio] incoming listener 抛错:", err);
        }
      }
    } else if (event.type === "stderr") {
      if (typeof event.line === "string") this.appendStderr(event.line);
    } else if (event.type === "exit") {
      this.#exited = true;
      this.#exitCode = typeof event.code === "number" ? event.code : null;
      // Once both the exit and the close are in, nothing more is wanted from the channel.
      if (this.#closed && this.#id === null) this.#releaseChannel();
      const code = typeof event.code === "number" ? event.code : null;
      for (const listener of [...this.#exit]) {
        try {
          listener(code);
        } catch (err) {
          warn("[McpStdio] exit listener 抛错:", err);
        }
      }
    }
  }
}

export interface McpClientOptions {
  /** The `initialize` time-out; 90 s unless a test lowers it. */
  initializeTimeoutMs?: number;
  /** The `tools/list` and `tools/call` time-out; 60 s unless a test lowers it. */
  callTimeoutMs?: number;
}

interface Waiting {
  resolve(message: McpIncomingMessage & { kind: "response" }): void;
  reject(err: unknown): void;
}

type Response = (McpIncomingMessage & { kind: "response" })["msg"];

function seconds(ms: number): string {
  return String(ms / 1000);
}

function stderrTail(log: string): string {
  const trimmed = log.trim();
  if (trimmed === "") return "(无 stderr 输出)";
  return trimmed.length > STDERR_TAIL_CHARS ? `...${trimmed.slice(-STDERR_TAIL_CHARS)}` : trimmed;
}

export class McpClient {
  readonly transport: McpStdio;
  readonly initializeTimeoutMs: number;
  readonly callTimeoutMs: number;
  #nextId = 1;
  #waiting = new Map<number, Waiting>();
  #unsubscribe: (() => void) | null = null;
  #unsubscribeExit: (() => void) | null = null;
  #notificationListeners = new Set<(notification: McpNotification) => void>();
  #capabilities: McpCapabilities = {};
  #serverInfo: McpServerInfo = { name: "", version: "" };
  #instructions: string | null = null;

  constructor(transport: McpStdio, options: McpClientOptions = {}) {
    this.transport = transport;
    this.initializeTimeoutMs = options.initializeTimeoutMs ?? INITIALIZE_TIMEOUT_MS;
    this.callTimeoutMs = options.callTimeoutMs ?? CALL_TIMEOUT_MS;
  }

  get capabilities(): McpCapabilities {
    return this.#capabilities;
  }

  get serverInfo(): McpServerInfo {
    return this.#serverInfo;
  }

  get instructions(): string | null {
    return this.#instructions;
  }

  async connect(options: { clientName?: string; clientVersion?: string } = {}): Promise<void> {
    await this.transport.start();
    try {
      this.#unsubscribe = this.transport.subscribeIncoming((message) => this.#onIncoming(message));
      // A server that has ended answers nothing more: what waits on it fails at once, with the
      // exit code and its last stderr lines (they arrive before the exit).
      const ended = (code: number | null) =>
        new McpException(
          `MCP server 进程意外退出(exit code ${code === null ? "null" : String(code)})\nstderr 尾部:\n${stderrTail(this.transport.stderrLog)}`,
        );
      this.#unsubscribeExit = this.transport.subscribeExit((code) => this.#failWaiting(ended(code)));
      const early = this.transport.exitCode;
      if (early !== undefined) throw ended(early);
      const response = await this.sendRequest(
        "initialize",
        {
          protocolVersion: PROTOCOL_VERSION,
          capabilities: {},
          clientInfo: { name: options.clientName ?? CLIENT_NAME, version: options.clientVersion ?? CLIENT_VERSION },
        },
        this.initializeTimeoutMs,
      );
      if (response.error) throw new McpRpcException(toRpcError(response.error));
      const result = isObject(response.result) ? response.result : {};
      const caps = isObject(result.capabilities) ? result.capabilities : {};
      const capabilities: McpCapabilities = {};
      for (const key of ["tools", "resources", "prompts"] as const) {
        const value = caps[key];
        if (isObject(value)) capabilities[key] = value;
      }
      this.#capabilities = capabilities;
      const info = isObject(result.serverInfo) ? result.serverInfo : {};
      this.#serverInfo = {
        name: typeof info.name === "string" ? info.name : "",
        version: typeof info.version === "string" ? info.version : "",
      };
      this.#instructions = typeof result.instructions === "string" ? truncateText(result.instructions, TEXT_LIMIT) : null;
      await this.transport.send({ jsonrpc: "2.0", method: "notifications/initialized" });
    } catch (err) {
      await this.close();
      if (err instanceof McpException && err.message.includes("超时")) {
        throw new McpException(`${err.message}\nstderr 尾部:\n${stderrTail(this.transport.stderrLog)}`);
      }
      throw err;
    }
  }

  async listTools(): Promise<McpToolInfo[]> {
    if (!this.#capabilities.tools) return [];
    const response = await this.sendRequest("tools/list", undefined, this.callTimeoutMs);
    if (response.error) throw new McpRpcException(toRpcError(response.error));
    const result = isObject(response.result) ? response.result : {};
    const tools = Array.isArray(result.tools) ? (result.tools as unknown[]) : [];
    return tools.filter(isObject).map(toToolInfo);
  }

  async callTool(args: { name: string; arguments: Record<string, unknown>; signal?: AbortSignal }): Promise<McpCallResult> {
    const response = await this.sendRequest(
      "tools/call",
      { name: args.name, arguments: args.arguments },
      this.callTimeoutMs,
      args.signal,
    );
    if (response.error) throw new McpRpcException(toRpcError(response.error));
    return toCallResult(response.result ?? {});
  }

  sendRequest(method: string, params: Record<string, unknown> | undefined, timeoutMs: number, signal?: AbortSignal): Promise<Response> {
    const id = this.#nextId++;
    return new Promise<Response>((resolve, reject) => {
      const timers: { timer?: ReturnType<typeof setTimeout> } = {};
      let onAbort: (() => void) | undefined;
      const finish = () => {
        if (timers.timer !== undefined) clearTimeout(timers.timer);
        if (onAbort) signal?.removeEventListener("abort", onAbort);
      };
      this.#waiting.set(id, {
        resolve: (message) => {
          finish();
          resolve(message.msg);
        },
        reject: (err) => {
          finish();
          reject(err);
        },
      });
      const fail = (err: unknown) => {
        const entry = this.#waiting.get(id);
        if (!entry) return;
        this.#waiting.delete(id);
        entry.reject(err);
      };
      if (signal?.aborted) {
        fail(new McpException("已取消(用户中断)"));
        return;
      }
      if (signal) {
        onAbort = () => fail(new McpException("已取消(用户中断)"));
        signal.addEventListener("abort", onAbort, { once: true });
      }
      const request: Record<string, unknown> = { jsonrpc: "2.0", id, method };
      if (params !== undefined) request.params = params;
      // Not awaited: a write that fails leaves the request to its time-out, abort or close.
      this.transport.send(request).catch(() => undefined);
      timers.timer = setTimeout(() => {
        let what = method;
        if (method === "tools/call" && params) what += `("${typeof params.name === "string" ? params.name : ""}")`;
        fail(new McpException(`${what} 超时(${seconds(timeoutMs)}s)`));
      }, timeoutMs);
    });
  }

  subscribeNotification(listener: (notification: McpNotification) => void): () => void {
    this.#notificationListeners.add(listener);
    return () => this.#notificationListeners.delete(listener);
  }

  async close(): Promise<void> {
    this.#unsubscribe?.();
    this.#unsubscribe = null;
    this.#unsubscribeExit?.();
    this.#unsubscribeExit = null;
    this.#failWaiting(new McpException("client closed"));
    await this.transport.close();
  }

  #failWaiting(err: McpException): void {
    const waiting = [...this.#waiting.values()];
    this.#waiting.clear();
    for (const entry of waiting) entry.reject(err);
  }

  #onIncoming(message: McpIncomingMessage): void {
    if (message.kind === "response") {
      const id = message.msg.id;
      if (typeof id !== "number") return;
      const entry = this.#waiting.get(id);
      if (!entry) return;
      this.#waiting.delete(id);
      entry.resolve(message);
      return;
    }
    for (const listener of [...this.#notificationListeners]) {
      try {
        listener(message.msg);
      } catch (err) {
        warn("[McpClient] notification listener 抛错:", err);
      }
    }
  }
}
