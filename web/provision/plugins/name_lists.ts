// The user's trust and disable lists: plugin names in local storage, in insertion order.
import { readStoredJson, writeStoredJson } from "./local_store";

export const TRUSTED_PLUGINS_KEY = "kelvro.plugins.trusted.v1";
export const DISABLED_PLUGINS_KEY = "kelvro.plugins.disabled.v1";

function readNames(key: string): Set<string> {
  const value = readStoredJson(key);
  if (!Array.isArray(value)) return new Set();
  return new Set(value.filter((item): item is string => typeof item === "string"));
}

function writeNames(key: string, names: Set<string>): void {
  writeStoredJson(key, [...names]);
}

/** Adds or removes a name; writes only when the list changes. */
function setMember(key: string, name: string, member: boolean): void {
  const names = readNames(key);
  if (names.has(name) === member) return;
  if (member) names.add(name);
  else names.delete(name);
  writeNames(key, names);
}

export function isPluginTrusted(name: string): boolean {
  return readNames(TRUSTED_PLUGINS_KEY).has(name);
}

export function markPluginTrusted(name: string): void {
  setMember(TRUSTED_PLUGINS_KEY, name, true);
}

export function unmarkPluginTrusted(name: string): void {
  setMember(TRUSTED_PLUGINS_KEY, name, false);
}

export function isPluginDisabled(name: string): boolean {
  return readNames(DISABLED_PLUGINS_KEY).has(name);
}

export function setPluginDisabled(name: string, disabled: boolean): void {
  setMember(DISABLED_PLUGINS_KEY, name, disabled);
}
