// The marketplace client: the source list, the marketplace manifest of other publishers, the
// official catalog, the merged browse list with its cache, and the update checker.
export { checkGitAvailable } from "../check_git";
export { getMarketplaceClient, MarketplaceClient, type CatalogDetail, type CatalogEntry, type UpdateRecord } from "./client";
export { fetchMarketplace, GITHUB_WEB_HOST, GIT_DOWNLOAD_URL, MARKETPLACE_MAX_BYTES, URL_FETCH_TIMEOUT_MS } from "./fetch";
export { checkMarketplaceName, parseMarketplaceManifest, type MarketplaceEntry, type MarketplaceManifest } from "./manifest";
export { clearMarketplaceCache, fetchAllMarketplaces, itemKey, type FetchAllResult, type MarketplacePluginItem, type SourceSummary } from "./merged";
export {
  getMarketplaceSources,
  KIND_LABELS,
  MARKETPLACE_SOURCES_KEY,
  MarketplaceSources,
  OFFICIAL_SOURCE,
  OFFICIAL_SOURCE_ID,
  sourceIdOf,
  type MarketplaceSource,
  type MarketplaceSourceKind,
} from "./sources";
export { bootstrapUpdateChecker, getUpdateChecker, PluginUpdateChecker } from "./update_checker";
