// A plugin registry the page tests fill by hand: records, blocklist matches and the calls
// the pages make.
import { vi } from "vitest";
import type { BlocklistEntry } from "../plugins/blocklist";
import type { PluginRecord } from "../plugins/loader";

export function userRecord(name: string, over: Partial<PluginRecord> = {}, manifest: Record<string, unknown> = {}): PluginRecord {
  return {
    source: "user",
    name,
    pluginRoot: `/docs/kelvro/plugins/${name}`,
    manifest: { name, version: "1.0.0", ...manifest },
    enabled: false,
    trusted: false,
    installedFrom: null,
    warnings: [],
    ...over,
  };
}

export function makeFakeRegistry() {
  const listeners = new Set<() => void>();
  const state = { records: [] as PluginRecord[], blocked: new Map<string, BlocklistEntry>() };
  const notify = () => {
    for (const l of [...listeners]) l();
  };
  const registry = {
    state,
    notify,
    listAll: () => [...state.records],
    subscribe: (l: () => void) => {
      listeners.add(l);
      return () => void listeners.delete(l);
    },
    blocklistMatch: (r: PluginRecord) => state.blocked.get(r.name) ?? null,
    reloadUserPlugins: vi.fn(() => Promise.resolve()),
    setEnabled: vi.fn((name: string, on: boolean) => {
      for (const r of state.records) if (r.name === name) r.enabled = on;
      notify();
    }),
    trustAndEnable: vi.fn((name: string) => {
      for (const r of state.records) if (r.name === name) Object.assign(r, { trusted: true, enabled: true });
      notify();
    }),
  };
  return registry;
}
