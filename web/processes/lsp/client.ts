// One language-server process seen as a JSON-RPC 2.0 endpoint: numbered requests with their
// time-outs, notifications, and everything the server sends that answers none of them
// handed to the owner. It knows no protocol method of its own.
import { lsp as host } from "../../platform";
import type { LspEvent } from "../../platform/lsp";

export const LSP_REQUEST_TIMEOUT_MS = 30_000;

export interface LspClientOptions {
  program: string;
  args: string[];
  cwd: string;
  env?: Record<string, string>;
  /** Every server message with a `method` that answers no pending request (its requests too). */
  onNotification?: (method: string, params: unknown) => void;
  /** Once, when the process has ended, also after `stop`. */
  onExit?: (code: number | null) => void;
  /** The server's stderr output; dropped without it. */
  onStderr?: (chunk: string) => void;
}

export interface PendingLspRequest {
  resolve: (result: unknown) => void;
  reject: (err: unknown) => void;
  timer: ReturnType<typeof setTimeout>;
  method: string;
}

interface IncomingMessage {
  id?: unknown;
  method?: unknown;
  params?: unknown;
  result?: unknown;
  error?: { code?: unknown; message?: unknown };
}

export class LspClient {
  readonly opts: LspClientOptions;
  serverId: number | null = null;
  nextRequestId = 1;
  readonly pending = new Map<number, PendingLspRequest>();
  stopped = false;

  constructor(opts: LspClientOptions) {
    this.opts = opts;
  }

  async start(): Promise<number> {
    if (this.serverId !== null) throw new Error("LspClient 已启动");
    const { program, args, cwd, env } = this.opts;
    const startArgs = env ? { program, args, cwd, env } : { program, args, cwd };
    // A failed start rejects with the host's text as it came.
    const { id } = await host.lspStart(startArgs, (event) => this.handleEvent(event));
    // An exit that arrived before the answer has already ended the client.
    if (!this.stopped) this.serverId = id;
    return id;
  }

  request(method: string, params: unknown, timeoutMs: number = LSP_REQUEST_TIMEOUT_MS): Promise<unknown> {
    if (this.serverId === null) return Promise.reject(new Error("LspClient 未启动"));
    if (this.stopped) return Promise.reject(new Error("LspClient 已停止"));
    const id = this.nextRequestId++;
    return new Promise<unknown>((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.pending.delete(id)) reject(new Error(`LSP request ${method} 超时（${timeoutMs}ms）`));
      }, timeoutMs);
      this.pending.set(id, { resolve, reject, timer, method });
      this.send({ jsonrpc: "2.0", id, method, params }).catch((err: unknown) => {
        const entry = this.pending.get(id);
        if (!entry) return;
        clearTimeout(entry.timer);
        this.pending.delete(id);
        reject(err);
      });
    });
  }

  async notify(method: string, params: unknown): Promise<void> {
    await this.send({ jsonrpc: "2.0", method, params });
  }

  async stop(): Promise<void> {
    if (this.serverId === null || this.stopped) return;
    this.stopped = true;
    const id = this.serverId;
    this.serverId = null;
    this.#failPending((method) => `LspClient 停止，pending request ${method} 取消`);
    try {
      await host.lspStop(id);
    } catch {
      // The host forgets the server either way.
    }
  }

  async send(message: Record<string, unknown>): Promise<void> {
    if (this.serverId === null) throw new Error("LspClient 未启动");
    await host.lspSend(this.serverId, JSON.stringify(message));
  }

  handleEvent(event: LspEvent): void {
    switch (event.type) {
      case "message":
        this.#handleMessage(event.json);
        return;
      case "stderr":
        if (event.chunk && this.opts.onStderr) this.opts.onStderr(event.chunk);
        return;
      case "exit": {
        const code = typeof event.code === "number" ? event.code : null;
        this.#failPending(() => `LSP server 退出（code ${code === null ? "null" : code}）`);
        this.stopped = true;
        this.serverId = null;
        this.opts.onExit?.(code);
        return;
      }
    }
  }

  #handleMessage(json: string | undefined): void {
    if (!json) return;
    let message: IncomingMessage;
    try {
      message = JSON.parse(json) as IncomingMessage;
    } catch (err) {
      console.warn("[LspClient] 解析失败", err, json.slice(0, 200));
      return;
    }
    if (typeof message !== "object" || message === null) return;
    const hasMethod = typeof message.method === "string";
    if (!hasMethod && typeof message.id === "number") {
      const entry = this.pending.get(message.id);
      if (entry) {
        clearTimeout(entry.timer);
        this.pending.delete(message.id);
        if (message.error) {
          entry.reject(new Error(`LSP ${entry.method}: ${String(message.error.message)} (code ${String(message.error.code)})`));
        } else {
          entry.resolve(message.result);
        }
        return;
      }
    }
    if (hasMethod) this.opts.onNotification?.(message.method as string, message.params);
  }

  #failPending(text: (method: string) => string): void {
    const entries = [...this.pending.values()];
    this.pending.clear();
    for (const entry of entries) {
      clearTimeout(entry.timer);
      entry.reject(new Error(text(entry.method)));
    }
  }
}
