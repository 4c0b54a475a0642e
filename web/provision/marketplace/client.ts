// The official catalog on the vendor's backend, through the one backend client.
import { getApiClient } from "../../shell/api/client";

export interface CatalogEntry {
  id: string;
  name: string;
  version: string;
  description?: string | null;
  author?: string | null;
  category?: string | null;
  /** A JSON text holding an array of texts. */
  tags?: string | null;
  zipSizeBytes?: number;
  downloadCount?: number;
  publishedAt?: string | null;
}

export interface CatalogDetail {
  zipSha256: string;
  /** The plugin's manifest.json as one JSON text. */
  manifest: string;
  [key: string]: unknown;
}

export interface UpdateRecord {
  name: string;
  latestVersion: string;
  id: string;
  publishedAt: string | null;
}

export interface ListQuery {
  page?: number;
  size?: number;
  category?: string;
  search?: string;
}

/** What the catalog needs of the backend client. */
export interface CatalogTransport {
  readonly baseUrl: string;
  get<T = unknown>(path: string): Promise<T>;
  post<T = unknown>(path: string, body?: unknown): Promise<T>;
}

const PLUGINS = "/api/marketplace/plugins";

export class MarketplaceClient {
  constructor(private readonly api: () => CatalogTransport = getApiClient) {}

  listPlugins(query: ListQuery = {}): Promise<{ plugins: CatalogEntry[] }> {
    const params: string[] = [];
    if (query.page !== undefined) params.push(`page=${encodeURIComponent(query.page)}`);
    if (query.size !== undefined) params.push(`size=${encodeURIComponent(query.size)}`);
    if (query.category) params.push(`category=${encodeURIComponent(query.category)}`);
    if (query.search) params.push(`search=${encodeURIComponent(query.search)}`);
    return this.api().get(params.length > 0 ? `${PLUGINS}?${params.join("&")}` : PLUGINS);
  }

  getPlugin(id: string): Promise<CatalogDetail> {
    return this.api().get(`${PLUGINS}/${encodeURIComponent(id)}`);
  }

  /** The absolute address the host's installer downloads the archive from. */
  getDownloadUrl(id: string): string {
    return `${this.api().baseUrl}${PLUGINS}/${encodeURIComponent(id)}/download`;
  }

  async reportInstalled(id: string): Promise<void> {
    await this.api().post(`${PLUGINS}/${encodeURIComponent(id)}/installed`);
  }

  checkUpdates(names: string[]): Promise<{ latest: UpdateRecord[] }> {
    return this.api().post(`${PLUGINS}/check-updates`, names);
  }
}

let client: MarketplaceClient | null = null;

export function getMarketplaceClient(): MarketplaceClient {
  client ??= new MarketplaceClient();
  return client;
}

/** Replaces the one client (tests). */
export function setMarketplaceClientForTests(next: MarketplaceClient | null): void {
  client = next;
}
