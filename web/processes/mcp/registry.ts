// The handles of the current MCP configuration, in order. A reload keeps the handle of every
// server whose configuration is unchanged, replaces the handle of one that changed (command,
// arguments, environment or disabled flag), starts the new ones and stops the rest.
import type { McpClientOptions, McpHost } from "./client";
import type { McpConfig, McpServerConfig } from "./config";
import { McpServerHandle } from "./handle";
import type { McpToolInfo } from "./protocol";

export interface McpRegistryOptions {
  clientOptions?: McpClientOptions;
  host?: McpHost;
}

function sameEnv(a: Record<string, string> | undefined, b: Record<string, string> | undefined): boolean {
  const ka = Object.keys(a ?? {});
  const kb = Object.keys(b ?? {});
  return ka.length === kb.length && ka.every((k) => (a ?? {})[k] === (b ?? {})[k] && k in (b ?? {}));
}

export function sameServerConfig(a: McpServerConfig, b: McpServerConfig): boolean {
  return (
    a.command === b.command &&
    a.disabled === b.disabled &&
    a.args.length === b.args.length &&
    a.args.every((x, i) => x === b.args[i]) &&
    sameEnv(a.env, b.env)
  );
}

export class McpRegistry {
  #handles: McpServerHandle[] = [];
  #listeners = new Set<() => void>();
  #options: McpRegistryOptions;

  constructor(options: McpRegistryOptions = {}) {
    this.#options = options;
  }

  /**
   * Takes the list in; answers once every server the list drops or replaces has been
   * stopped, so a caller that waits knows the old processes are gone.
   */
  reload(configs: readonly McpServerConfig[]): Promise<void> {
    const index = new Map(this.#handles.map((h) => [h.config.name, h]));
    const next: McpServerHandle[] = [];
    for (const config of configs) {
      const kept = index.get(config.name);
      if (kept && sameServerConfig(kept.config, config)) {
        index.delete(config.name);
        next.push(kept);
        continue;
      }
      const handle = new McpServerHandle({ config, onChanged: () => this.notifyChanged(), ...this.#options });
      next.push(handle);
      if (!config.disabled) void handle.start();
    }
    const stopped = [...index.values()].map((gone) => gone.stop());
    this.#handles = next;
    this.notifyChanged();
    return Promise.all(stopped).then(() => undefined);
  }

  list(): McpServerHandle[] {
    return [...this.#handles];
  }

  findByName(name: string): McpServerHandle | undefined {
    return this.#handles.find((h) => h.config.name === name);
  }

  listAllTools(): { handle: McpServerHandle; tool: McpToolInfo }[] {
    return this.#handles.flatMap((handle) => handle.tools.map((tool) => ({ handle, tool })));
  }

  listForPrompt(): { name: string; toolCount: number }[] {
    return this.#handles.filter((h) => h.status === "connected").map((h) => ({ name: h.config.name, toolCount: h.tools.length }));
  }

  async stopAll(): Promise<void> {
    await Promise.all(this.#handles.map((h) => h.stop()));
    for (const h of this.#handles) h.tools = [];
    this.#handles = [];
    this.notifyChanged();
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  notifyChanged(): void {
    for (const listener of [...this.#listeners]) {
      try {
        listener();
      } catch (err) {
        console.warn("[McpRegistry] listener 抛错:", err);
      }
    }
  }
}

/** The servers of "mcp.json" alone, loaded into the registry (the settings' reload, the install tools). */
export async function reloadFromConfig(registry: McpRegistry, config: McpConfig): Promise<void> {
  await registry.reload(await config.load());
}

/**
 * The first load of a run: the user's servers in file order, then every plugin server whose
 * name no user server takes.
 */
export async function loadUserAndPluginServers(
  registry: McpRegistry,
  config: McpConfig,
  collectPluginConfigs: () => Promise<readonly McpServerConfig[]>,
): Promise<void> {
  const user = await config.load();
  const plugin = await collectPluginConfigs();
  const taken = new Set(user.map((c) => c.name));
  const list = [...user, ...plugin.filter((c) => !taken.has(c.name))];
  await registry.reload(list);
  if (list.length > 0) {
    console.info(
      `[chat] 加载 ${list.length} 个 MCP server (user: ${user.length}, plugin: ${plugin.length}):`,
      list.map((c) => c.name).join(", "),
    );
  }
}
