// What the plugins that may run bring to the agent: skills (from their skills and commands
// folders), output styles and MCP server entries. Loaded on demand by the chat module.
import { fs, path } from "../../platform";
import type { OutputStyle } from "../../engine/prompt/output_styles";
import { parseFrontMatter, type FrontMatterValue } from "../../tools/skills/front_matter";
import { capDefinitionList, capDefinitionText, oversizeReason } from "../../tools/skills/limits";
import type { Skill } from "../../tools/skills/registry";
import { resolveInsidePlugin, type PluginRecord } from "./loader";
import { getPluginRegistry } from "./registry";

export interface PluginMcpConfig {
  /** Plugin name, ":", server name. */
  name: string;
  command: string;
  args: string[];
  env?: Record<string, string>;
  disabled: false;
}

type FolderKind = "skill" | "command" | "outputStyles";

interface FileContent {
  name: string;
  description: string;
  body: string;
  frontmatter: Record<string, FrontMatterValue>;
}

const trimmedText = (value: FrontMatterValue | undefined) => (typeof value === "string" ? value.trim() : undefined);

function textList(value: FrontMatterValue | undefined): string[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value.map((item) => String(item).trim()).filter((item) => item !== "");
}

/** The folder a manifest key names, inside the plugin; null when absent or leading out. */
async function pluginFolder(plugin: PluginRecord, key: "skills" | "commands" | "outputStyles"): Promise<string | null> {
  const relative = plugin.manifest[key];
  if (typeof relative !== "string" || relative === "") return null;
  const folder = await resolveInsidePlugin(plugin.pluginRoot, relative);
  if (folder === null) {
    console.warn(`[plugin-collectors] plugin=${plugin.name} ${key} ${relative} 超出 plugin 目录,跳过`);
    return null;
  }
  return (await fs.exists(folder)) ? folder : null;
}

/**
 * The records of one folder of a plugin; a failure of the folder itself (one
 * that cannot even be checked) is logged and gives nothing, so one broken
 * plugin costs only its own folder.
 */
async function collectFolder(
  plugin: PluginRecord,
  key: "skills" | "commands" | "outputStyles",
  kind: FolderKind,
): Promise<FileContent[]> {
  try {
    const folder = await pluginFolder(plugin, key);
    return folder === null ? [] : await readFolder(plugin, folder, kind);
  } catch (err) {
    console.warn(`[plugin-collectors] plugin=${plugin.name} ${kind} 目录检查失败,跳过:`, err);
    return [];
  }
}

/** The accepted ".md" files of one folder, in listing order. */
async function readFolder(plugin: PluginRecord, folder: string, kind: FolderKind): Promise<FileContent[]> {
  const label = kind === "outputStyles" ? "output-style" : kind;
  let entries;
  try {
    entries = await fs.readDir(folder);
  } catch (err) {
    console.warn(`[plugin-collectors] plugin=${plugin.name} ${kind} 目录扫描失败:`, err);
    return [];
  }
  const out: FileContent[] = [];
  for (const entry of entries) {
    if (!entry.isFile || !entry.name.toLowerCase().endsWith(".md")) continue;
    try {
      const file = await path.join(folder, entry.name);
      const oversize = await oversizeReason(file);
      if (oversize !== null) {
        console.warn(`[plugin-collectors] plugin=${plugin.name} ${label} ${entry.name} ${oversize},跳过`);
        continue;
      }
      const text = await fs.readTextFile(file);
      const { frontmatter, body } = parseFrontMatter(text);
      const description = trimmedText(frontmatter.description) ?? "";
      const trimmedBody = body.trim();
      if (description === "" || trimmedBody === "") continue;
      const name = capDefinitionText(trimmedText(frontmatter.name) || entry.name.slice(0, -".md".length));
      out.push({ name, description: capDefinitionText(description), body: trimmedBody, frontmatter });
    } catch (err) {
      console.warn(`[plugin-collectors] plugin=${plugin.name} ${label} ${entry.name} 加载失败:`, err);
    }
  }
  return out;
}

function toSkill({ name, description, body, frontmatter }: FileContent): Skill {
  const skill: Skill = { name, description, body, source: "plugin" };
  const whenToUse = trimmedText(frontmatter.when_to_use);
  if (whenToUse !== undefined) skill.whenToUse = capDefinitionText(whenToUse);
  const args = textList(frontmatter.arguments);
  if (args) skill.arguments = capDefinitionList(args);
  const allowedTools = textList(frontmatter.allowed_tools);
  if (allowedTools) skill.allowedTools = capDefinitionList(allowedTools);
  const model = trimmedText(frontmatter.model);
  if (model !== undefined) skill.model = model;
  if (typeof frontmatter.max_chars === "number") skill.maxChars = frontmatter.max_chars;
  return skill;
}

export async function loadPluginSkills(): Promise<Skill[]> {
  const skills: Skill[] = [];
  for (const plugin of getPluginRegistry().listEnabled()) {
    for (const [key, kind] of [
      ["skills", "skill"],
      ["commands", "command"],
    ] as const) {
      for (const file of await collectFolder(plugin, key, kind)) skills.push(toSkill(file));
    }
  }
  return skills;
}

export async function loadPluginOutputStyles(): Promise<OutputStyle[]> {
  const styles: OutputStyle[] = [];
  for (const plugin of getPluginRegistry().listEnabled()) {
    for (const { name, description, body } of await collectFolder(plugin, "outputStyles", "outputStyles")) {
      styles.push({ name: `${plugin.name}:${name}`, description, body, source: plugin.name });
    }
  }
  return styles;
}

/** The MCP entries of the plugins that may run, in the registry's order. */
export function collectPluginMcpConfigs(): PluginMcpConfig[] {
  return getPluginRegistry()
    .collectMcpServers()
    .map(({ scopedName, config }) => {
      const entry: PluginMcpConfig = { name: scopedName, command: config.command, args: config.args ?? [], disabled: false };
      if (config.env && Object.keys(config.env).length > 0) entry.env = config.env;
      return entry;
    });
}
