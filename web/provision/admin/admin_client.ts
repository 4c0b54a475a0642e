// The administration endpoints of the plugin catalog and the blocklist, through the one
// backend client (its token, envelope, time limit and retries).
import { getApiClient } from "../../shell/api/client";

export interface AdminBlocklistEntry {
  id: string | number;
  pluginName: string;
  versionGlob: string;
  reason: string;
  addedByPhone: string;
  createdAt: string;
}

export interface UploadedPlugin {
  id: string | number;
  name: string;
  version: string;
  zipKey: string;
  zipSha256: string;
  status: string;
}

export interface NewBlocklistEntry {
  pluginName: string;
  versionGlob: string;
  reason: string;
}

/** The backend client's requests that the administration pages use. */
export interface AdminTransport {
  request<T = unknown>(path: string, options: { method: string; body?: unknown }): Promise<T>;
}

const BLOCKLIST = "/api/admin/marketplace/blocklist";
const PLUGINS = "/api/admin/marketplace/plugins";

export class AdminClient {
  constructor(private readonly api: () => AdminTransport = getApiClient) {}

  listBlocklist(): Promise<{ entries: AdminBlocklistEntry[] }> {
    return this.api().request(BLOCKLIST, { method: "GET" });
  }

  async addBlocklist(entry: NewBlocklistEntry): Promise<void> {
    await this.api().request(BLOCKLIST, { method: "POST", body: entry });
  }

  async removeBlocklist(id: string | number): Promise<void> {
    await this.api().request(`${BLOCKLIST}/${encodeURIComponent(String(id))}`, { method: "DELETE" });
  }

  /** One multipart part "zipFile"; the form brings its own content type with its boundary. */
  uploadPlugin(file: Blob & { name?: string }): Promise<UploadedPlugin> {
    const form = new FormData();
    form.append("zipFile", file, file.name ?? "plugin.zip");
    return this.api().request(PLUGINS, { method: "POST", body: form });
  }

  async patchPlugin(id: string | number, changes: Record<string, unknown>): Promise<void> {
    await this.api().request(`${PLUGINS}/${encodeURIComponent(String(id))}`, { method: "PATCH", body: changes });
  }
}

let client: AdminClient | null = null;

export function getAdminClient(): AdminClient {
  client ??= new AdminClient();
  return client;
}
