// The settings sections of the chat module and its neighbours, put into their slots when the settings page loads them.
import "../../file_history/settings_registration";
import { LspSettings } from "../../processes/lsp/lsp_settings";
import { registerSettingsSection } from "../../shell/settings/sections";
import { AgentsSettings } from "./agents_settings";
import { McpSettings } from "./mcp_settings";
import { MemorySection } from "./memory_section";
import { OutputStyleSettings } from "./output_style_settings";
import { PermissionsSettings } from "./permissions_settings";
import { RuntimeSection } from "./runtime_section";
import { SkillsSettings } from "./skills_settings";

registerSettingsSection("memory", MemorySection);
registerSettingsSection("permissions", PermissionsSettings);
registerSettingsSection("outputStyle", OutputStyleSettings);
registerSettingsSection("uv", RuntimeSection);
registerSettingsSection("mcp", McpSettings);
registerSettingsSection("lsp", LspSettings);
registerSettingsSection("agents", AgentsSettings);
registerSettingsSection("skills", SkillsSettings);
