// The plugin pages follow the registry, the update checker and the source list through their
// notifications.
import { useEffect, useState } from "react";
import type { PluginRecord } from "../plugins/loader";
import { getPluginRegistry } from "../plugins/registry";
import { getUpdateChecker } from "../marketplace/update_checker";
import { getMarketplaceSources, type MarketplaceSource } from "../marketplace/sources";

/** The registry's records, read again at every notification. */
export function useRegistryRecords(): PluginRecord[] {
  const registry = getPluginRegistry();
  const [records, setRecords] = useState(() => registry.listAll());
  useEffect(() => {
    setRecords(registry.listAll());
    return registry.subscribe(() => setRecords(registry.listAll()));
  }, [registry]);
  return records;
}

/** A counter that moves at every notification of the update checker. */
export function useUpdateChecks(): number {
  const checker = getUpdateChecker();
  const [version, setVersion] = useState(0);
  useEffect(() => checker.subscribe(() => setVersion((v) => v + 1)), [checker]);
  return version;
}

/** The user sources, read again at every notification of the source list. */
export function useUserSources(): MarketplaceSource[] {
  const sources = getMarketplaceSources();
  const [list, setList] = useState(() => sources.listUser());
  useEffect(() => {
    setList(sources.listUser());
    return sources.subscribe(() => setList(sources.listUser()));
  }, [sources]);
  return list;
}
