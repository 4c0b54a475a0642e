// Plugins: the loader, the registry with the built-in language servers, the user's trust,
// disable and option stores, install provenance and the blocklist. The collectors of skills,
// styles and MCP entries are a module of their own, loaded with import("./collectors").
export { bootstrapBlocklistPoller, getBlocklistPoller, matchesVersionGlob, type BlocklistEntry, type BlocklistPoller } from "./blocklist";
export {
  expandPluginRoot,
  getPluginsRoot,
  listPluginDirs,
  loadAllUserPlugins,
  loadPluginDir,
  type PluginManifest,
  type PluginOptionDeclaration,
  type PluginRecord,
} from "./loader";
export { LspPresets, lspPresetById, type LspPreset } from "./lsp_presets";
export { isPluginDisabled, isPluginTrusted, markPluginTrusted, setPluginDisabled, unmarkPluginTrusted } from "./name_lists";
export { readProvenance, writeProvenance, type InstallProvenance, type SourceKind } from "./provenance";
export { getPluginRegistry, type PluginRegistry, type ScopedServer } from "./registry";
export { checkServerSpec, checkServerSpec as checkPluginServerSpec, type ServerSpec } from "./server_spec";
export { pluginUserConfigEnv, readPluginUserConfig, writePluginUserConfig } from "./user_config";

import { getPluginRegistry } from "./registry";
import type { ScopedServer } from "./registry";

/** The language servers of the plugins that may run, read again at every lookup. */
export function collectLspServers(): ScopedServer[] {
  return getPluginRegistry().collectLspServers();
}
