// One list for the browse page: the plugins of every trusted source, each source fetched at
// most once in five minutes. A failed source is answered as data and hides no other.
import { getMarketplaceClient, type CatalogEntry } from "./client";
import { fetchMarketplace } from "./fetch";
import type { MarketplaceEntry } from "./manifest";
import { getMarketplaceSources, OFFICIAL_SOURCE_ID, type MarketplaceSource, type MarketplaceSourceKind } from "./sources";

export const FETCH_CACHE_MS = 300_000;
export const OFFICIAL_PAGE_SIZE = 200;

export interface MarketplacePluginItem {
  key: string;
  sourceId: string;
  sourceName: string;
  sourceKind: MarketplaceSourceKind;
  name: string;
  version: string;
  description: string | null;
  author: string | null;
  category: string | null;
  tags: string[];
  zipSizeBytes: number;
  downloadCount?: number;
  publishedAt: string | null;
  downloadUrl: string;
  /** "" for official items: the catalog detail supplies it. */
  zipSha256: string;
  officialPluginId?: string;
  manifestPreview?: string;
}

export interface SourceSummary {
  sourceId: string;
  sourceName: string;
  pluginCount: number;
  error?: string;
}

export interface FetchAllResult {
  plugins: MarketplacePluginItem[];
  perSource: SourceSummary[];
}

export interface FetchAllOptions {
  forceRefresh?: boolean;
  sourceIds?: string[];
}

interface CacheEntry {
  fetchedAt: number;
  plugins: MarketplacePluginItem[];
  error?: string;
}

const cache = new Map<string, CacheEntry>();

export function itemKey(sourceId: string, name: string, version: string): string {
  return `${sourceId}:${name}:${version}`;
}

function catalogTags(text: unknown): string[] {
  if (typeof text !== "string") return [];
  try {
    const value = JSON.parse(text) as unknown;
    return Array.isArray(value) ? value.filter((t): t is string => typeof t === "string") : [];
  } catch {
    return [];
  }
}

/** What an item takes alike from a catalog entry and a manifest entry. */
function commonFields(
  source: MarketplaceSource,
  entry: { name: string; version: string; description?: string | null; author?: string | null; category?: string | null },
) {
  return {
    key: itemKey(source.id, entry.name, entry.version),
    sourceId: source.id,
    sourceName: source.name,
    sourceKind: source.kind,
    name: entry.name,
    version: entry.version,
    description: entry.description ?? null,
    author: entry.author ?? null,
    category: entry.category ?? null,
  };
}

export function officialItem(source: MarketplaceSource, entry: CatalogEntry): MarketplacePluginItem {
  const item: MarketplacePluginItem = {
    ...commonFields(source, entry),
    tags: catalogTags(entry.tags),
    zipSizeBytes: typeof entry.zipSizeBytes === "number" ? entry.zipSizeBytes : 0,
    publishedAt: entry.publishedAt ?? null,
    downloadUrl: getMarketplaceClient().getDownloadUrl(entry.id),
    zipSha256: "",
    officialPluginId: entry.id,
  };
  if (typeof entry.downloadCount === "number") item.downloadCount = entry.downloadCount;
  return item;
}

export function entryItem(source: MarketplaceSource, entry: MarketplaceEntry): MarketplacePluginItem {
  const item: MarketplacePluginItem = {
    ...commonFields(source, entry),
    tags: entry.tags ?? [],
    zipSizeBytes: entry.zipSizeBytes ?? 0,
    publishedAt: entry.publishedAt ?? null,
    downloadUrl: entry.downloadUrl,
    zipSha256: entry.zipSha256,
  };
  if (entry.manifest !== undefined) item.manifestPreview = entry.manifest;
  return item;
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

async function fetchSource(source: MarketplaceSource): Promise<{ plugins: MarketplacePluginItem[]; error?: string }> {
  if (source.id === OFFICIAL_SOURCE_ID) {
    try {
      const answer = await getMarketplaceClient().listPlugins({ page: 1, size: OFFICIAL_PAGE_SIZE });
      const entries = Array.isArray(answer?.plugins) ? answer.plugins : [];
      return { plugins: entries.map((e) => officialItem(source, e)) };
    } catch (err) {
      return { plugins: [], error: errorText(err) };
    }
  }
  const result = await fetchMarketplace(source);
  if (!result.ok) return { plugins: [], error: result.error };
  return { plugins: result.marketplace.plugins.map((e) => entryItem(source, e)) };
}

/** Merges the plugins of the trusted sources. It never throws. */
export async function fetchAllMarketplaces(options: FetchAllOptions = {}): Promise<FetchAllResult> {
  const registry = getMarketplaceSources();
  const wanted = options.sourceIds ? new Set(options.sourceIds) : null;
  const chosen = registry.listAll().filter((s) => s.trusted && (!wanted || wanted.has(s.id)));
  const outcomes = await Promise.all(
    chosen.map(async (source) => {
      const cached = cache.get(source.id);
      if (!options.forceRefresh && cached && Date.now() - cached.fetchedAt < FETCH_CACHE_MS) {
        return { source, plugins: cached.plugins, error: cached.error };
      }
      const { plugins, error } = await fetchSource(source);
      const now = Date.now();
      const entry: CacheEntry = { fetchedAt: now, plugins };
      if (error !== undefined) entry.error = error;
      cache.set(source.id, entry);
      if (source.id !== OFFICIAL_SOURCE_ID) {
        registry.update(source.id, { lastFetchedAt: new Date(now).toISOString(), lastError: error });
      }
      return { source, plugins, error };
    }),
  );
  return {
    plugins: outcomes.flatMap((o) => o.plugins),
    perSource: outcomes.map((o) => {
      const summary: SourceSummary = { sourceId: o.source.id, sourceName: o.source.name, pluginCount: o.plugins.length };
      if (o.error !== undefined) summary.error = o.error;
      return summary;
    }),
  };
}

/** Drops one source's cache entry, or the whole cache. */
export function clearMarketplaceCache(sourceId?: string): void {
  if (sourceId === undefined) cache.clear();
  else cache.delete(sourceId);
}
