// The MCP section over the chat module's one registry and "mcp.json" loader.
import { McpSettingsSection, type McpSettingsServices } from "../../processes/mcp/settings_section";
import { revealInFolder } from "../../shell/os_opener";
import { getMcpConfigLoader, getMcpRegistry, reloadMcpServers } from "../assembly/mcp_services";

const services: McpSettingsServices = {
  registry: getMcpRegistry,
  reload: reloadMcpServers,
  configFilePath: () => getMcpConfigLoader().configFilePath(),
  reveal: revealInFolder,
};

export function McpSettings() {
  return <McpSettingsSection services={services} />;
}
