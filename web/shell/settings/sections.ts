import type { ComponentType } from "react";
import { createListeners } from "../listeners";

/** The settings sections, top to bottom. */
export const SETTINGS_SECTION_ORDER = [
  { key: "personal", title: "个人" },
  { key: "payments", title: "算力 / 套餐" },
  { key: "memory", title: "记忆" },
  { key: "agents", title: "Agents" },
  { key: "skills", title: "技能" },
  { key: "mcp", title: "MCP 扩展" },
  { key: "uv", title: "uv 运行时" },
  { key: "lsp", title: "LSP 服务器" },
  { key: "outputStyle", title: "输出风格" },
  { key: "fileHistory", title: "文件改动追踪（File History）" },
  { key: "fileHistoryOverview", title: "文件改动总览" },
  { key: "permissions", title: "权限" },
  { key: "advanced", title: "高级" },
  { key: "about", title: "关于 / 帮助" },
] as const;

export type SettingsSectionKey = (typeof SETTINGS_SECTION_ORDER)[number]["key"];

const registered = new Map<SettingsSectionKey, ComponentType>();
const listeners = createListeners();
let version = 0;

/**
 * Puts a section's view into its slot of the settings page; a later
 * registration for the same slot replaces the earlier one.
 */
export function registerSettingsSection(key: SettingsSectionKey, view: ComponentType): void {
  registered.set(key, view);
  version++;
  listeners.notify();
}

export function getSettingsSection(key: SettingsSectionKey): ComponentType | undefined {
  return registered.get(key);
}

export const subscribeSettingsSections = listeners.subscribe;

export function settingsSectionsVersion(): number {
  return version;
}
