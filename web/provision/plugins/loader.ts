// Reads the plugins folder: one record per plugin folder, with its manifest's server
// declarations resolved, expanded and checked. It never writes into a plugin folder.
import { fs, path } from "../../platform";
import { isPlainObject } from "./local_store";
import { isPluginDisabled, isPluginTrusted } from "./name_lists";
import { readProvenance, type InstallProvenance } from "./provenance";
import { checkServerSpec, type ServerSpec } from "./server_spec";

export const MANIFEST_FILE = "manifest.json";
export const PLUGIN_ROOT_PLACEHOLDER = "${PLUGIN_ROOT}";

export interface PluginOptionDeclaration {
  label?: string;
  description?: string;
  default?: string;
  required?: boolean;
  sensitive?: boolean;
}

export interface PluginManifest {
  name: string;
  version?: string;
  description?: string;
  /** Server name -> spec once resolved (a text names a file; other values carry no servers). */
  lspServers?: unknown;
  mcpServers?: unknown;
  skills?: unknown;
  commands?: unknown;
  outputStyles?: unknown;
  /** Option key -> `PluginOptionDeclaration`. */
  userConfig?: unknown;
  [key: string]: unknown;
}

export interface PluginRecord {
  source: "user" | "builtin";
  /** The folder name ("builtin" for the built-in servers). */
  name: string;
  pluginRoot: string;
  manifest: PluginManifest;
  enabled: boolean;
  trusted: boolean;
  /** Absent on the record of an unreadable manifest. */
  installedFrom?: InstallProvenance | null;
  warnings: string[];
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** The plugins folder under the documents folder, created when missing. */
export async function getPluginsRoot(): Promise<string> {
  const root = await path.join(await path.documentDir(), "kelvro", "plugins");
  if (!(await fs.exists(root))) await fs.mkdir(root, { recursive: true });
  return root;
}

export async function listPluginDirs(): Promise<{ name: string; absPath: string }[]> {
  const root = await getPluginsRoot();
  const out: { name: string; absPath: string }[] = [];
  for (const entry of await fs.readDir(root)) {
    if (!entry.isDirectory || entry.name.startsWith(".") || entry.name.startsWith("_")) continue;
    out.push({ name: entry.name, absPath: await path.join(root, entry.name) });
  }
  return out;
}

/**
 * The path of `relative` inside `pluginRoot`, or null when it leads out of the folder. The
 * host's join folds "." and ".." first, so the test is on the final path.
 */
export async function resolveInsidePlugin(pluginRoot: string, relative: string): Promise<string | null> {
  const joined = await path.join(pluginRoot, relative);
  const root = pluginRoot.replace(/\/+$/, "");
  return joined === root || joined.startsWith(root + "/") ? joined : null;
}

/** Replaces "${PLUGIN_ROOT}" in every text of the value, at any depth; keys stay as they are. */
export function expandPluginRoot<T>(value: T, pluginRoot: string): T {
  const walk = (v: unknown): unknown => {
    if (typeof v === "string") return v.split(PLUGIN_ROOT_PLACEHOLDER).join(pluginRoot);
    if (Array.isArray(v)) return v.map(walk);
    if (isPlainObject(v)) return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, walk(x)]));
    return v;
  };
  return walk(value) as T;
}

type ServerKey = "lspServers" | "mcpServers";
type FolderKey = "skills" | "commands" | "outputStyles";
const SERVER_KEYS: readonly ServerKey[] = ["lspServers", "mcpServers"];
const FOLDER_KEYS: readonly FolderKey[] = ["skills", "commands", "outputStyles"];

async function resolveServerFile(manifest: PluginManifest, key: ServerKey, pluginRoot: string, warnings: string[]): Promise<void> {
  const written = manifest[key];
  if (typeof written !== "string") return;
  delete manifest[key];
  const file = await resolveInsidePlugin(pluginRoot, written);
  if (file === null) {
    warnings.push(`${written} 超出 plugin 目录`);
    return;
  }
  if (!(await fs.exists(file))) {
    warnings.push(`${written} 不存在`);
    return;
  }
  let value: unknown;
  try {
    value = JSON.parse(await fs.readTextFile(file)) as unknown;
  } catch (err) {
    warnings.push(`读 ${written} 失败: ${errorText(err)}`);
    return;
  }
  if (isPlainObject(value)) manifest[key] = value;
  else warnings.push(`${written} 不是对象`);
}

function checkServers(manifest: PluginManifest, key: ServerKey, warnings: string[]): void {
  const servers = manifest[key];
  if (!isPlainObject(servers)) return;
  const passing: Record<string, ServerSpec> = {};
  for (const [name, spec] of Object.entries(servers)) {
    const reason = checkServerSpec(`${key}.${name}`, spec);
    if (reason === null) passing[name] = spec as ServerSpec;
    else warnings.push(`忽略不安全 server ${name}: ${reason}`);
  }
  manifest[key] = passing;
}

/** An option key: a letter or "_", then up to 63 letters, digits or "_". */
export const OPTION_KEY = /^[A-Za-z_][A-Za-z0-9_]{0,63}$/;

const OPTION_TEXT_FIELDS = ["label", "description", "default"] as const;
const OPTION_FLAG_FIELDS = ["required", "sensitive"] as const;

/** Why an option declaration cannot be used, or null when it can. */
export function optionDeclarationProblem(key: string, declaration: unknown): string | null {
  if (!OPTION_KEY.test(key)) return "键名只能由字母、数字和 _ 组成且不以数字开头";
  if (!isPlainObject(declaration)) return "声明不是对象";
  for (const field of OPTION_TEXT_FIELDS) {
    const value = declaration[field];
    if (value !== undefined && typeof value !== "string") return `${field} 不是文本`;
  }
  for (const field of OPTION_FLAG_FIELDS) {
    const value = declaration[field];
    if (value !== undefined && typeof value !== "boolean") return `${field} 不是 true/false`;
  }
  return null;
}

/** Keeps only the option declarations the options dialog and the stores can use; each one left out gets a warning. */
function checkOptions(manifest: PluginManifest, pluginName: string, warnings: string[]): void {
  const declared = manifest.userConfig;
  if (declared === undefined) return;
  if (!isPlainObject(declared)) {
    warnings.push("userConfig 不是对象，已忽略");
    console.warn(`[plugin] ${pluginName}: userConfig 不是对象，已忽略`);
    delete manifest.userConfig;
    return;
  }
  const passing: Record<string, PluginOptionDeclaration> = {};
  for (const [key, declaration] of Object.entries(declared)) {
    const problem = optionDeclarationProblem(key, declaration);
    if (problem === null) {
      passing[key] = declaration as PluginOptionDeclaration;
      continue;
    }
    warnings.push(`忽略配置项 ${key}: ${problem}`);
    console.warn(`[plugin] ${pluginName}: 忽略配置项 ${key}: ${problem}`);
  }
  manifest.userConfig = passing;
}

/** The record of one plugin folder, or null when the folder holds no manifest object. */
export async function loadPluginDir(name: string, absPath: string): Promise<PluginRecord | null> {
  const manifestPath = await path.join(absPath, MANIFEST_FILE);
  if (!(await fs.exists(manifestPath))) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(await fs.readTextFile(manifestPath)) as unknown;
  } catch (err) {
    return {
      source: "user",
      name,
      pluginRoot: absPath,
      manifest: { name },
      enabled: false,
      trusted: false,
      warnings: [`manifest.json 解析失败: ${errorText(err)}`],
    };
  }
  if (!isPlainObject(parsed)) return null;

  const warnings: string[] = [];
  const manifest = parsed as PluginManifest;
  if (typeof manifest.name !== "string" || manifest.name === "") {
    manifest.name = name;
    warnings.push(`manifest 缺 name 字段，用目录名 ${name} 兜底`);
  }
  if (manifest.name !== name) warnings.push(`manifest.name=${manifest.name} 跟目录名 ${name} 不一致，UI 显示用目录名`);

  for (const key of SERVER_KEYS) await resolveServerFile(manifest, key, absPath, warnings);
  for (const key of SERVER_KEYS) {
    if (isPlainObject(manifest[key])) manifest[key] = expandPluginRoot(manifest[key], absPath);
  }
  for (const key of SERVER_KEYS) checkServers(manifest, key, warnings);
  checkOptions(manifest, name, warnings);
  // A content folder must lie inside the plugin; one that leads out is not read at all.
  for (const key of FOLDER_KEYS) {
    const folder = manifest[key];
    if (typeof folder !== "string" || folder === "") continue;
    if ((await resolveInsidePlugin(absPath, folder)) === null) {
      warnings.push(`${folder} 超出 plugin 目录`);
      delete manifest[key];
    }
  }

  return {
    source: "user",
    name,
    pluginRoot: absPath,
    manifest,
    enabled: !isPluginDisabled(name),
    trusted: isPluginTrusted(name),
    installedFrom: await readProvenance(absPath),
    warnings,
  };
}

/** Every plugin in the plugins folder, in listing order; one that fails to load is left out. */
export async function loadAllUserPlugins(): Promise<PluginRecord[]> {
  const records: PluginRecord[] = [];
  for (const { name, absPath } of await listPluginDirs()) {
    try {
      const record = await loadPluginDir(name, absPath);
      if (record) records.push(record);
    } catch (err) {
      console.warn(`[plugin] 加载 ${name} 失败:`, err);
    }
  }
  return records;
}
