// The user's MCP servers in "mcp.json" (the application's local data folder): read leniently,
// rewritten whole with two-space indentation. A file that cannot be read is never rewritten.
import { fs, path } from "../../platform";
import { isObject } from "./protocol";

export interface McpServerConfig {
  /** The key in `mcpServers`; for a plugin server "<plugin>:<server>". */
  name: string;
  command: string;
  args: string[];
  env?: Record<string, string>;
  disabled: boolean;
}

export interface McpUpsertResult {
  saved: boolean;
  /** The name already existed. */
  replaced: boolean;
  error?: string;
}

export interface McpRemoveResult {
  deleted: boolean;
  error?: string;
}

export const MCP_CONFIG_FILE = "mcp.json";

/** What the configuration needs of the file system (the platform's unless a test gives others). */
export interface McpConfigFiles {
  dataDir(): Promise<string>;
  join(...parts: string[]): Promise<string>;
  exists(file: string): Promise<boolean>;
  readText(file: string): Promise<string>;
  writeText(file: string, text: string): Promise<void>;
  mkdirAll(dir: string): Promise<void>;
}

export const platformFiles: McpConfigFiles = {
  dataDir: () => path.appLocalDataDir(),
  join: (...parts) => path.join(...parts),
  exists: (file) => fs.exists(file),
  readText: (file) => fs.readTextFile(file),
  writeText: (file, text) => fs.writeTextFile(file, text),
  mkdirAll: (dir) => fs.mkdir(dir, { recursive: true }),
};

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** One entry as it is written: command, args, env when it has keys, disabled only when true. */
function entryOf(config: McpServerConfig): Record<string, unknown> {
  const entry: Record<string, unknown> = { command: config.command, args: config.args };
  if (config.env && Object.keys(config.env).length > 0) entry.env = config.env;
  if (config.disabled) entry.disabled = true;
  return entry;
}

function readEntry(name: string, value: unknown): McpServerConfig {
  if (value === null) throw new Error(`mcpServers.${name} 为 null`);
  const entry = isObject(value) ? value : {};
  const config: McpServerConfig = {
    name,
    command: typeof entry.command === "string" ? entry.command : "",
    args: Array.isArray(entry.args) ? (entry.args as unknown[]).map((a) => String(a)) : [],
    disabled: entry.disabled === true,
  };
  if (isObject(entry.env)) config.env = Object.fromEntries(Object.entries(entry.env).map(([k, v]) => [k, String(v)]));
  return config;
}

export class McpConfig {
  #files: McpConfigFiles;

  constructor(files: McpConfigFiles = platformFiles) {
    this.#files = files;
  }

  async configFilePath(): Promise<string> {
    return this.#files.join(await this.#files.dataDir(), MCP_CONFIG_FILE);
  }

  /** The servers of the file in key order, without those lacking a command; never fails. */
  async load(): Promise<McpServerConfig[]> {
    try {
      const file = await this.configFilePath();
      if (!(await this.#files.exists(file))) return [];
      const text = await this.#files.readText(file);
      let parsed: unknown;
      try {
        parsed = JSON.parse(text);
      } catch {
        return [];
      }
      if (parsed === null) throw new Error("mcp.json 顶层为 null");
      if (!isObject(parsed)) return [];
      const servers = isObject(parsed.mcpServers) ? parsed.mcpServers : {};
      return Object.entries(servers)
        .map(([name, value]) => readEntry(name, value))
        .filter((c) => c.command !== "");
    } catch (err) {
      console.warn("[McpConfig] 解析 mcp.json 失败:", err);
      return [];
    }
  }

  /** The file's top-level object, a new one when there is no file, or the reason it cannot be edited. */
  async #readForEdit(file: string): Promise<{ root: Record<string, unknown>; servers: Record<string, unknown> } | { error: string } | null> {
    if (!(await this.#files.exists(file))) return null;
    try {
      const parsed: unknown = JSON.parse(await this.#files.readText(file));
      if (!isObject(parsed)) throw new Error("顶层不是对象");
      if (parsed.mcpServers !== undefined && !isObject(parsed.mcpServers)) throw new Error("mcpServers 不是对象");
      return { root: parsed, servers: parsed.mcpServers ?? {} };
    } catch (err) {
      return { error: `原 mcp.json 解析失败:${messageOf(err)}` };
    }
  }

  async #write(file: string, root: Record<string, unknown>): Promise<string | null> {
    try {
      await this.#files.writeText(file, JSON.stringify(root, null, 2));
      return null;
    } catch (err) {
      return `写 mcp.json 失败:${messageOf(err)}`;
    }
  }

  async upsert(config: McpServerConfig): Promise<McpUpsertResult> {
    try {
      await this.#files.mkdirAll(await this.#files.dataDir());
      const file = await this.configFilePath();
      const read = await this.#readForEdit(file);
      if (read && "error" in read) return { saved: false, replaced: false, error: read.error };
      const root = read?.root ?? {};
      const servers = read?.servers ?? {};
      const replaced = Object.prototype.hasOwnProperty.call(servers, config.name);
      servers[config.name] = entryOf(config);
      root.mcpServers = servers;
      const failed = await this.#write(file, root);
      if (failed) return { saved: false, replaced: false, error: failed };
      return { saved: true, replaced };
    } catch (err) {
      return { saved: false, replaced: false, error: `写 mcp.json 失败:${messageOf(err)}` };
    }
  }

  async remove(name: string): Promise<McpRemoveResult> {
    try {
      const file = await this.configFilePath();
      const read = await this.#readForEdit(file);
      if (!read) return { deleted: true };
      if ("error" in read) return { deleted: false, error: read.error };
      if (!Object.prototype.hasOwnProperty.call(read.servers, name)) return { deleted: true };
      delete read.servers[name];
      read.root.mcpServers = read.servers;
      const failed = await this.#write(file, read.root);
      return failed ? { deleted: false, error: failed } : { deleted: true };
    } catch (err) {
      return { deleted: false, error: `写 mcp.json 失败:${messageOf(err)}` };
    }
  }
}
