// The option values a user set for a plugin, handed to its servers as environment entries.
// Plain values live in local storage; values the manifest marks sensitive live in the
// protected credential store (owner "kelvro.plugin.<name>", key = option key) and, once
// read, in a cache here, so the environment of a plugin is known without waiting.
import { secrets } from "../../platform";
import { isPlainObject, readStoredJson, writeStoredJson } from "./local_store";

export const USER_CONFIG_KEY_PREFIX = "kelvro.plugin.userConfig.";
export const OPTION_ENV_PREFIX = "KELVRO_PLUGIN_OPTION_";
const OPTION_KEY = /^[A-Za-z_][A-Za-z0-9_]{0,63}$/;

export function userConfigStorageKey(name: string): string {
  return `${USER_CONFIG_KEY_PREFIX}${name}.v1`;
}

export function secretOwner(name: string): string {
  return `kelvro.plugin.${name}`;
}

/** Protected values read or written in this run, by plugin and option key. */
const protectedValues = new Map<string, Map<string, string>>();

function readRecord(name: string): Record<string, string> {
  const value = readStoredJson(userConfigStorageKey(name));
  const out: Record<string, string> = {};
  if (!isPlainObject(value)) return out;
  for (const [key, v] of Object.entries(value)) {
    if (OPTION_KEY.test(key) && typeof v === "string") out[key] = v;
  }
  return out;
}

/** Every stored option value of a plugin: the plain record, then the protected ones. */
export function readPluginUserConfig(name: string): Record<string, string> {
  return { ...readRecord(name), ...Object.fromEntries(protectedValues.get(name) ?? []) };
}

/**
 * Reads the protected values of the given option keys into the cache. A key the store
 * cannot answer is left out with a warning; the others still load.
 */
export async function loadProtectedOptions(name: string, keys: readonly string[]): Promise<void> {
  const found = new Map<string, string>();
  for (const key of keys) {
    if (!OPTION_KEY.test(key)) continue;
    try {
      const value = await secrets.get(secretOwner(name), key);
      if (typeof value === "string") found.set(key, value);
    } catch (err) {
      console.warn(`[plugin] 读 ${name} 的敏感选项 ${key} 失败:`, err);
    }
  }
  if (found.size > 0) protectedValues.set(name, found);
  else protectedValues.delete(name);
}

/**
 * Stores a plugin's option values: keys of the option-key form with text values; those in
 * `sensitiveKeys` go to the protected store, the others to local storage. When the protected
 * store refuses a value the write rejects with its error and local storage is left as it was,
 * so no sensitive value ends up in the clear.
 */
export async function writePluginUserConfig(
  name: string,
  values: Record<string, unknown>,
  sensitiveKeys: readonly string[],
): Promise<void> {
  const sensitive = new Set(sensitiveKeys);
  const plain: Record<string, string> = {};
  const secret = new Map<string, string>();
  for (const [key, value] of Object.entries(values)) {
    if (!OPTION_KEY.test(key) || typeof value !== "string") continue;
    if (sensitive.has(key)) secret.set(key, value);
    else plain[key] = value;
  }
  for (const [key, value] of secret) await secrets.set(secretOwner(name), key, value);
  const cached = new Map(protectedValues.get(name) ?? []);
  for (const key of sensitive) {
    if (secret.has(key)) continue;
    if (!cached.delete(key)) continue;
    await secrets.remove(secretOwner(name), key).catch((err: unknown) => {
      console.warn(`[plugin] 删 ${name} 的敏感选项 ${key} 失败:`, err);
    });
  }
  for (const [key, value] of secret) cached.set(key, value);
  if (cached.size > 0) protectedValues.set(name, cached);
  else protectedValues.delete(name);
  writeStoredJson(userConfigStorageKey(name), plain);
}

/**
 * The environment entries of a plugin's options: "KELVRO_PLUGIN_OPTION_" + the key in upper
 * case, for keys whose upper-case form is still an option key; of two keys that differ only
 * in case the later wins.
 */
export function pluginUserConfigEnv(name: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const [key, value] of Object.entries(readPluginUserConfig(name))) {
    const upper = key.toUpperCase();
    if (OPTION_KEY.test(upper)) env[OPTION_ENV_PREFIX + upper] = value;
  }
  return env;
}

/** Forgets every cached protected value, as a fresh start would (tests). */
export function resetProtectedOptionsForTests(): void {
  protectedValues.clear();
}
