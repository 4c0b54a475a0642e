// The language servers the agent uses: at most one per workspace root and server, started
// on first need from the plugin registry's list (the user's overrides of the built-in
// servers applied), initialized, told of the documents asked about, and listened to for
// the diagnostics they publish.
import type { WorkdirFiles } from "../../engine/workdir_files";
import { path } from "../../platform";
import { collectLspServers, type ScopedServer } from "../../provision/plugins";
import { LspClient } from "./client";
import { getLspOverrides } from "./overrides";
import { folderName, pathToFileUri } from "./uri";

export { fileUriToPath, pathToFileUri } from "./uri";

export type ScopedLspServer = ScopedServer;
export type LspServerConfig = ScopedServer["config"];

/** How long a server may take to answer `initialize`. */
export const LSP_INITIALIZE_TIMEOUT_MS = 15_000;
const BUILTIN = "builtin";

export interface LspDiagnostic {
  range?: { start?: { line?: number; character?: number }; end?: { line?: number; character?: number } };
  severity?: number;
  source?: string;
  message?: string;
  [key: string]: unknown;
}

export interface LspServerRecord {
  client: LspClient;
  scopedName: string;
  config: LspServerConfig;
  workspaceRoot: string;
  initialized: boolean;
  /** Document URI -> version (always 1: documents are opened once and never changed). */
  openDocs: Map<string, number>;
  /** Document URI as the server wrote it -> its diagnostics as last published. */
  diagnostics: Map<string, LspDiagnostic[]>;
}

/** The file calls the manager makes: the conversation's, bound to the working folder that is the workspace root. */
export type WorkspaceFiles = Pick<WorkdirFiles, "exists" | "readTextFile">;

export interface LspManagerOptions {
  /** The servers of the plugins, the built-in ones first (the plugin registry's list). */
  collect?: () => ScopedLspServer[];
  /** How long a server may take to answer `initialize`: one limit for all, or each server's own, asked at each start. */
  initializeTimeoutMs?: number | ((server: ScopedLspServer) => number);
}

export function lspClientCapabilities(): Record<string, unknown> {
  return {
    textDocument: {
      synchronization: { didSave: true, willSave: false, willSaveWaitUntil: false, dynamicRegistration: false },
      hover: { contentFormat: ["markdown", "plaintext"] },
      definition: { linkSupport: false },
      references: {},
      publishDiagnostics: { relatedInformation: true, versionSupport: false, codeDescriptionSupport: false, dataSupport: false },
    },
    workspace: { workspaceFolders: true, configuration: false },
  };
}

/** From the last "." of the whole path to its end, or null without one. */
function extensionOf(filePath: string): string | null {
  const at = filePath.lastIndexOf(".");
  return at < 0 ? null : filePath.slice(at);
}

export class LspManager {
  /** Workspace root (as the caller gave it) -> scoped name -> record. */
  readonly servers = new Map<string, Map<string, LspServerRecord>>();
  readonly #starting = new Map<string, Promise<LspServerRecord | null>>();
  readonly #opening = new WeakMap<LspServerRecord, Map<string, Promise<string>>>();
  /** Callers waiting for a record's first diagnostics of a document, by URI. */
  readonly #waiting = new WeakMap<LspServerRecord, Map<string, Set<() => void>>>();
  readonly #collect: () => ScopedLspServer[];
  readonly #initializeTimeoutMs: number | ((server: ScopedLspServer) => number);
  /** The end of every process this manager started that has not ended yet. */
  readonly #running = new Set<Promise<void>>();

  constructor(options: LspManagerOptions = {}) {
    this.#collect = options.collect ?? collectLspServers;
    this.#initializeTimeoutMs = options.initializeTimeoutMs ?? LSP_INITIALIZE_TIMEOUT_MS;
  }

  /** The servers that exist now, with the overrides of the built-in ones applied; never cached. */
  listLspServers(): ScopedLspServer[] {
    const overrides = getLspOverrides();
    const out: ScopedLspServer[] = [];
    for (const server of this.#collect()) {
      if (server.ownerPlugin !== BUILTIN) {
        out.push(server);
        continue;
      }
      const override = overrides[server.rawName];
      if (override?.disabled) continue;
      const options = override?.initializationOptions;
      if (!override?.program && options === undefined) {
        out.push(server);
        continue;
      }
      const config = { ...server.config };
      if (override?.program) config.command = override.program;
      if (options !== undefined) config.initializationOptions = options;
      out.push({ ...server, config });
    }
    return out;
  }

  /**
   * The servers that are candidates in the workspace: those without markers, and those whose
   * marker is in its root, looked for through `files` (bound to that root).
   */
  async detectWorkspaceServers(workspaceRoot: string, files: WorkspaceFiles): Promise<ScopedLspServer[]> {
    const out: ScopedLspServer[] = [];
    for (const server of this.listLspServers()) {
      const markers = server.config.workspaceMarkers ?? [];
      if (markers.length === 0) {
        out.push(server);
        continue;
      }
      for (const marker of markers) {
        try {
          if (await files.exists(await path.join(workspaceRoot, marker))) {
            out.push(server);
            break;
          }
        } catch {
          // The next marker may tell.
        }
      }
    }
    return out;
  }

  resolveServerForExtension(extension: string): ScopedLspServer | null {
    const wanted = extension.toLowerCase();
    for (const server of this.listLspServers()) {
      const keys = Object.keys(server.config.extensionToLanguage ?? {});
      if (keys.some((key) => key.toLowerCase() === wanted)) return server;
    }
    return null;
  }

  resolveServerForPath(filePath: string): ScopedLspServer | null {
    const extension = extensionOf(filePath);
    return extension === null ? null : this.resolveServerForExtension(extension);
  }

  /**
   * The initialized server of the pair, started when there is none. A call that comes while
   * the pair is starting shares that start. Null when the server is unknown, disabled, or
   * fails to start or initialize.
   */
  getOrStart(workspaceRoot: string, scopedName: string): Promise<LspServerRecord | null> {
    const record = this.servers.get(workspaceRoot)?.get(scopedName);
    if (record?.initialized) return Promise.resolve(record);
    const key = JSON.stringify([workspaceRoot, scopedName]);
    const under = this.#starting.get(key);
    if (under) return under;
    const start = this.#start(workspaceRoot, scopedName).finally(() => this.#starting.delete(key));
    this.#starting.set(key, start);
    return start;
  }

  async #start(root: string, scopedName: string): Promise<LspServerRecord | null> {
    const server = this.listLspServers().find((s) => s.scopedName === scopedName);
    if (!server) return null;
    const { config } = server;
    let exited = () => {};
    const ended = new Promise<void>((resolve) => (exited = resolve));
    this.#running.add(ended);
    void ended.then(() => this.#running.delete(ended));
    const client = new LspClient({
      program: config.command,
      args: config.args ?? [],
      cwd: root,
      ...(config.env ? { env: config.env } : {}),
      onNotification: (method, params) => this.handleNotification(root, scopedName, method, params),
      onExit: (code) => {
        // Only the pair's own record goes; a newer start of the pair stays.
        const own = this.servers.get(root)?.get(scopedName);
        if (own?.client === client) {
          this.#remove(root, scopedName);
          this.#wakeAll(own);
        }
        console.warn(`[Lsp] ${scopedName} server exited (code=${code === null ? "null" : code}) for ${root}`);
        exited();
      },
    });
    try {
      await client.start();
    } catch (err) {
      exited();
      console.warn(`[Lsp] start ${scopedName} 失败:`, err, config.installHint ? `\n安装提示: ${config.installHint}` : "");
      return null;
    }
    const record: LspServerRecord = {
      client,
      scopedName,
      config,
      workspaceRoot: root,
      initialized: false,
      openDocs: new Map(),
      diagnostics: new Map(),
    };
    let workspace = this.servers.get(root);
    if (!workspace) {
      workspace = new Map();
      this.servers.set(root, workspace);
    }
    workspace.set(scopedName, record);
    const rootUri = pathToFileUri(root);
    const params: Record<string, unknown> = {
      processId: null,
      rootUri,
      capabilities: lspClientCapabilities(),
      workspaceFolders: [{ uri: rootUri, name: folderName(root) }],
    };
    if (config.initializationOptions !== undefined) params.initializationOptions = config.initializationOptions;
    try {
      const limit = this.#initializeTimeoutMs;
      await client.request("initialize", params, typeof limit === "number" ? limit : limit(server));
      await client.notify("initialized", {});
    } catch (err) {
      console.warn(`[Lsp] initialize ${scopedName} 失败:`, err);
      await client.stop().catch(() => {});
      if (this.servers.get(root)?.get(scopedName) === record) this.#remove(root, scopedName);
      return null;
    }
    // An exit during the exchange has already removed the record.
    if (this.servers.get(root)?.get(scopedName) !== record) return null;
    record.initialized = true;
    return record;
  }

  #remove(root: string, scopedName: string): void {
    const workspace = this.servers.get(root);
    if (!workspace) return;
    workspace.delete(scopedName);
    if (workspace.size === 0) this.servers.delete(root);
  }

  /**
   * Opens the document on the record's server once, its text read through `files` (bound to
   * the record's workspace root); answers its URI.
   */
  ensureDocumentOpen(record: LspServerRecord, filePath: string, files: WorkspaceFiles): Promise<string> {
    const uri = pathToFileUri(filePath);
    if (record.openDocs.has(uri)) return Promise.resolve(uri);
    let opening = this.#opening.get(record);
    if (!opening) {
      opening = new Map();
      this.#opening.set(record, opening);
    }
    const under = opening.get(uri);
    if (under) return under;
    const open = (async () => {
      const extension = extensionOf(filePath)?.toLowerCase();
      const languageId = (extension !== undefined ? record.config.extensionToLanguage?.[extension] : undefined) ?? "plaintext";
      // Read below the working folder: a link that leads out of it is refused.
      const text = await files.readTextFile(filePath);
      await record.client.notify("textDocument/didOpen", { textDocument: { uri, languageId, version: 1, text } });
      record.openDocs.set(uri, 1);
      return uri;
    })().finally(() => opening.delete(uri));
    opening.set(uri, open);
    return open;
  }

  /** Keeps what a server publishes as diagnostics; everything else it sends is ignored. */
  handleNotification(workspaceRoot: string, scopedName: string, method: string, params: unknown): void {
    if (method !== "textDocument/publishDiagnostics") return;
    if (typeof params !== "object" || params === null) return;
    const { uri, diagnostics } = params as { uri?: unknown; diagnostics?: unknown };
    if (typeof uri !== "string" || !Array.isArray(diagnostics)) return;
    const record = this.servers.get(workspaceRoot)?.get(scopedName);
    if (!record) return;
    record.diagnostics.set(uri, diagnostics as LspDiagnostic[]);
    const waiting = this.#waiting.get(record)?.get(uri);
    if (waiting) for (const wake of [...waiting]) wake();
  }

  /**
   * The document's diagnostics once the server has published them, waiting up to
   * `timeoutMs` for its first publication (servers publish when they have checked the
   * document, seconds after it was opened); an empty list when none came in time or the
   * server exited meanwhile.
   */
  waitForDiagnostics(record: LspServerRecord, uri: string, timeoutMs: number): Promise<LspDiagnostic[]> {
    const now = record.diagnostics.get(uri);
    if (now) return Promise.resolve(now);
    return new Promise((resolve) => {
      let byUri = this.#waiting.get(record);
      if (!byUri) {
        byUri = new Map();
        this.#waiting.set(record, byUri);
      }
      let waiters = byUri.get(uri);
      if (!waiters) {
        waiters = new Set();
        byUri.set(uri, waiters);
      }
      const set = waiters;
      const wake = () => {
        clearTimeout(timer);
        set.delete(wake);
        if (set.size === 0) byUri.delete(uri);
        resolve(record.diagnostics.get(uri) ?? []);
      };
      const timer = setTimeout(wake, timeoutMs);
      set.add(wake);
    });
  }

  #wakeAll(record: LspServerRecord): void {
    for (const waiters of this.#waiting.get(record)?.values() ?? []) for (const wake of [...waiters]) wake();
  }

  async closeWorkspace(workspaceRoot: string): Promise<void> {
    const workspace = this.servers.get(workspaceRoot);
    this.servers.delete(workspaceRoot);
    if (!workspace) return;
    for (const record of workspace.values()) await record.client.stop().catch(() => {});
  }

  /** Stops every server and returns once each process this manager started has ended. */
  async dispose(): Promise<void> {
    for (const root of [...this.servers.keys()]) await this.closeWorkspace(root);
    await Promise.all([...this.#running]);
  }
}

let manager: LspManager | null = null;

export function getLspManager(): LspManager {
  manager ??= new LspManager();
  return manager;
}
