// The one list of plugins: the built-in servers and the user's plugin folders. It decides
// which plugins may run (enabled, trusted and not blocklisted) and answers their servers
// under scoped names with the user's plugin options in their environment.
import { getBlocklistPoller, type BlocklistEntry, type BlocklistPoller } from "./blocklist";
import { loadAllUserPlugins, type PluginRecord } from "./loader";
import { LspPresets } from "./lsp_presets";
import { isPlainObject, notifyListeners } from "./local_store";
import { markPluginTrusted, setPluginDisabled } from "./name_lists";
import type { ServerSpec } from "./server_spec";
import { loadProtectedOptions, pluginUserConfigEnv } from "./user_config";

export const BUILTIN_PLUGIN_NAME = "builtin";

export interface ScopedServer {
  /** Plugin name, ":", server name. */
  scopedName: string;
  rawName: string;
  config: ServerSpec;
  ownerPlugin: string;
}

function builtinRecord(): PluginRecord {
  const lspServers: Record<string, ServerSpec> = {};
  for (const preset of LspPresets) {
    lspServers[preset.id] = {
      command: preset.program,
      args: [...preset.args],
      extensionToLanguage: Object.fromEntries(preset.fileExtensions.map((ext) => [ext, preset.id])),
      workspaceMarkers: [...preset.workspaceMarkers],
      displayName: preset.displayName,
      installHint: preset.installHint,
      ...(preset.initializationOptions !== undefined ? { initializationOptions: preset.initializationOptions } : {}),
    };
  }
  return {
    source: "builtin",
    name: BUILTIN_PLUGIN_NAME,
    pluginRoot: "<builtin>",
    manifest: { name: BUILTIN_PLUGIN_NAME, version: "1.0.0", description: "YQ 内置 LSP / 工具集", lspServers },
    enabled: true,
    trusted: true,
    warnings: [],
  };
}

/** The option keys a manifest marks sensitive. */
export function sensitiveOptionKeys(record: PluginRecord): string[] {
  const declared = record.manifest.userConfig;
  if (!isPlainObject(declared)) return [];
  return Object.entries(declared)
    .filter(([, option]) => isPlainObject(option) && option.sensitive === true)
    .map(([key]) => key);
}

export class PluginRegistry {
  readonly #builtin: readonly PluginRecord[] = [builtinRecord()];
  #user: PluginRecord[] = [];
  readonly #listeners = new Set<() => void>();
  readonly #blocklist: BlocklistPoller;

  constructor(blocklist: BlocklistPoller = getBlocklistPoller()) {
    this.#blocklist = blocklist;
    blocklist.subscribe(() => this.#notify());
  }

  listAll(): PluginRecord[] {
    return [...this.#builtin, ...this.#user];
  }

  blocklistMatch(record: PluginRecord): BlocklistEntry | null {
    if (record.source === "builtin") return null;
    const version = typeof record.manifest.version === "string" ? record.manifest.version : undefined;
    return this.#blocklist.match(record.name, version);
  }

  /** The plugins that may run: enabled, trusted and not blocklisted. */
  listEnabled(): PluginRecord[] {
    return this.listAll().filter((r) => r.enabled && r.trusted && this.blocklistMatch(r) === null);
  }

  /** Rescans the plugins folder; on failure the records stay as they were. */
  async reloadUserPlugins(): Promise<void> {
    const records = await loadAllUserPlugins();
    for (const record of records) {
      const keys = sensitiveOptionKeys(record);
      if (keys.length > 0) await loadProtectedOptions(record.name, keys);
    }
    this.#user = records;
    this.#notify();
  }

  /** Switches a plugin on or off; switching on a blocklisted plugin does nothing. */
  setEnabled(name: string, enable: boolean): void {
    const first = this.listAll().find((r) => r.name === name);
    if (enable && first && this.blocklistMatch(first) !== null) return;
    setPluginDisabled(name, !enable);
    for (const record of this.listAll()) if (record.name === name) record.enabled = enable;
    this.#notify();
  }

  trustAndEnable(name: string): void {
    markPluginTrusted(name);
    setPluginDisabled(name, false);
    for (const record of this.listAll()) {
      if (record.name !== name) continue;
      record.trusted = true;
      record.enabled = true;
    }
    this.#notify();
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  collectLspServers(): ScopedServer[] {
    return this.#collect("lspServers");
  }

  collectMcpServers(): ScopedServer[] {
    return this.#collect("mcpServers");
  }

  #collect(key: "lspServers" | "mcpServers"): ScopedServer[] {
    const out: ScopedServer[] = [];
    for (const record of this.listEnabled()) {
      const servers = record.manifest[key];
      if (!isPlainObject(servers)) continue;
      const options = record.source === "user" ? pluginUserConfigEnv(record.name) : {};
      const withOptions = Object.keys(options).length > 0;
      for (const [rawName, spec] of Object.entries(servers as Record<string, ServerSpec>)) {
        const config = withOptions ? { ...spec, env: { ...options, ...(spec.env ?? {}) } } : spec;
        out.push({ scopedName: `${record.name}:${rawName}`, rawName, config, ownerPlugin: record.name });
      }
    }
    return out;
  }

  #notify(): void {
    notifyListeners(this.#listeners, "[plugin]");
  }
}

let registry: PluginRegistry | null = null;

export function getPluginRegistry(): PluginRegistry {
  registry ??= new PluginRegistry();
  return registry;
}

/** Forgets the registry, as a fresh start would (tests). */
export function resetPluginRegistryForTests(): void {
  registry = null;
}
