// The chat module's MCP services: the one configuration loader and the one registry (made at
// load), the first load of the user's and the plugins' servers (at the first turn), the install
// and uninstall tools, and the registry's tools as the turn's deferred MCP wrappers.
import { registerOneTimeLoad, registerSharedService, runOneTimeLoad, sharedService } from "../../engine/shared_services";
import type { Tool } from "../../engine/tool";
import { registerToolRow, type McpToolEntry } from "../../engine/tool_table";
import { setChatTurnHooks } from "../../engine/turn_hooks";
import {
  createInstallMcpServerTool,
  createUninstallMcpServerTool,
  loadUserAndPluginServers,
  McpConfig,
  McpRegistry,
  McpToolWrapper,
  reloadFromConfig,
  type McpServerHandle,
  type McpToolInfo,
} from "../../processes/mcp";

interface RegistryToolEntry extends McpToolEntry {
  handle: McpServerHandle;
  tool: McpToolInfo;
}

/** The "mcp.json" loader. */
export function getMcpConfigLoader(): McpConfig {
  const config = sharedService("mcpConfig");
  if (!config) throw new Error("McpConfig 未注册");
  return config;
}

/** The registry of MCP server handles (empty until the first load or a reload). */
export function getMcpRegistry(): McpRegistry {
  const registry = sharedService("mcpRegistry");
  if (!registry) throw new Error("McpRegistry 未注册");
  return registry;
}

/** Loads the servers of "mcp.json" alone into the registry. */
export function reloadMcpServers(): Promise<void> {
  return reloadFromConfig(getMcpRegistry(), getMcpConfigLoader());
}

/** The first load of the run (only the first call does anything); answers the registry. */
export async function ensureMcpServersLoaded(): Promise<McpRegistry> {
  await runOneTimeLoad("mcpServers");
  return getMcpRegistry();
}

async function pluginServers() {
  const { collectPluginMcpConfigs } = await import("../../provision/plugins/collectors");
  return collectPluginMcpConfigs();
}

/** Registers the rows of this module; a fresh process does this once, tests after a reset again. */
export function registerMcpServices(): void {
  registerSharedService("mcpConfig", () => new McpConfig());
  registerSharedService("mcpRegistry", () => new McpRegistry());
  registerOneTimeLoad("mcpServers", {
    run: () => loadUserAndPluginServers(getMcpRegistry(), getMcpConfigLoader(), pluginServers),
    failureLog: "[chat] MCP server 加载失败,跳过:",
  });
}

/** The registry's tools, each "<server>::<tool>" once, as the current tool list's MCP source. */
export function registerMcpTurnHooks(): void {
  setChatTurnHooks({
    mcpToolSource: () => ({
      listTools: (): RegistryToolEntry[] => {
        const registry = sharedService("mcpRegistry");
        if (!registry) return [];
        return registry.listAllTools().map(({ handle, tool }) => ({ serverName: handle.config.name, toolName: tool.name, handle, tool }));
      },
      wrap: (entry: McpToolEntry): Tool => {
        const { handle, tool } = entry as RegistryToolEntry;
        return new McpToolWrapper(handle, tool);
      },
    }),
  });
}

registerMcpServices();
registerMcpTurnHooks();

registerToolRow("install_mcp_server", {
  asksApproval: true,
  build: () => [createInstallMcpServerTool(getMcpRegistry(), getMcpConfigLoader())],
});
registerToolRow("uninstall_mcp_server", {
  asksApproval: true,
  build: () => [createUninstallMcpServerTool(getMcpRegistry(), getMcpConfigLoader())],
});
