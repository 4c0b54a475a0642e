// The marketplace manifest (marketplace.json) of other publishers, as the client reads it:
// its name must not pose as the official catalog, and plugin entries that fail their checks
// are left out of the list.
import { isPlainObject } from "../plugins/local_store";

export interface MarketplaceEntry {
  name: string;
  version: string;
  downloadUrl: string;
  /** Lower-case hex. */
  zipSha256: string;
  description?: string;
  author?: string;
  category?: string;
  /** The plugin's manifest.json as one JSON text. */
  manifest?: string;
  publishedAt?: string;
  tags?: string[];
  zipSizeBytes?: number;
}

export interface MarketplaceOwner {
  name?: string;
  email?: string;
  url?: string;
}

export interface MarketplaceMetadata {
  description?: string;
  version?: string;
}

export interface MarketplaceManifest {
  name: string;
  owner?: MarketplaceOwner;
  plugins: MarketplaceEntry[];
  metadata?: MarketplaceMetadata;
}

export type ManifestResult = { ok: true; marketplace: MarketplaceManifest } | { ok: false; error: string };

const RESERVED_NAMES = new Set([
  "yq-official",
  "yq-marketplace",
  "yq-plugins",
  "kelvro-official",
  "kelvro-marketplace",
  "kelvro-plugins",
  "ravelmoor-official",
  "ravelmoor-marketplace",
  "ravelmoor-plugins",
]);
const LOOKS_OFFICIAL =
  /(?:official[^a-z0-9]*(kelvro|ravelmoor|yq)|(?:kelvro|ravelmoor|yq)[^a-z0-9]*official|^(?:kelvro|ravelmoor|yq)[^a-z0-9]*(marketplace|plugins|official))/i;
const PRINTABLE_ASCII = /^[\x20-\x7e]*$/;

/** Null when a third party may use the name, else the reason it may not. */
export function checkMarketplaceName(name: string): string | null {
  if (name.length > 64) return "marketplace 名超长（>64 char）";
  if (!PRINTABLE_ASCII.test(name)) return `marketplace 名含非 ASCII 字符，禁用以防 homograph 攻击：${name}`;
  if (RESERVED_NAMES.has(name.toLowerCase())) return `marketplace 名 "${name}" 是 YQ 保留名字，第三方不可使用`;
  if (LOOKS_OFFICIAL.test(name)) return `marketplace 名 "${name}" 疑似仿冒 YQ 官方命名`;
  return null;
}

const PLUGIN_NAME = /^[a-z0-9][-a-z0-9._]{0,63}$/;
const SHA256_HEX = /^[0-9a-f]{64}$/;

function isHttpsUrl(text: string): boolean {
  try {
    return new URL(text).protocol === "https:";
  } catch {
    return false;
  }
}

/** The entry as the list keeps it, or null when one of its checks fails. */
export function checkPluginEntry(value: unknown): MarketplaceEntry | null {
  if (!isPlainObject(value)) return null;
  const { name, version, downloadUrl, zipSha256 } = value;
  if (typeof name !== "string" || !PLUGIN_NAME.test(name)) return null;
  if (typeof version !== "string" || version.length === 0 || version.length > 32) return null;
  if (typeof downloadUrl !== "string" || downloadUrl.length === 0 || !isHttpsUrl(downloadUrl)) return null;
  if (typeof zipSha256 !== "string" || !SHA256_HEX.test(zipSha256.toLowerCase())) return null;
  const entry: MarketplaceEntry = { name, version, downloadUrl, zipSha256: zipSha256.toLowerCase() };
  for (const key of ["description", "author", "category", "manifest", "publishedAt"] as const) {
    const v = value[key];
    if (typeof v === "string") entry[key] = v;
  }
  if (Array.isArray(value.tags)) entry.tags = value.tags.filter((t): t is string => typeof t === "string");
  if (typeof value.zipSizeBytes === "number") entry.zipSizeBytes = value.zipSizeBytes;
  return entry;
}

function pickTexts<K extends string>(value: unknown, keys: readonly K[]): Partial<Record<K, string>> | undefined {
  if (!isPlainObject(value)) return undefined;
  const out: Partial<Record<K, string>> = {};
  for (const key of keys) {
    const v = value[key];
    if (typeof v === "string") out[key] = v;
  }
  return out;
}

export function parseMarketplaceManifest(text: string): ManifestResult {
  let root: unknown;
  try {
    root = JSON.parse(text);
  } catch (err) {
    return { ok: false, error: `JSON 解析失败: ${err instanceof Error ? err.message : String(err)}` };
  }
  if (!isPlainObject(root)) return { ok: false, error: "marketplace.json 根必须是对象" };
  const { name, plugins } = root;
  if (typeof name !== "string" || name.trim() === "") return { ok: false, error: "marketplace.name 缺失或不是非空字符串" };
  const refused = checkMarketplaceName(name);
  if (refused) return { ok: false, error: refused };
  if (!Array.isArray(plugins)) return { ok: false, error: "marketplace.plugins 缺失或不是数组" };
  const marketplace: MarketplaceManifest = {
    name,
    plugins: plugins.map(checkPluginEntry).filter((e): e is MarketplaceEntry => e !== null),
  };
  const owner = pickTexts(root.owner, ["name", "email", "url"] as const);
  if (owner) marketplace.owner = owner;
  const metadata = pickTexts(root.metadata, ["description", "version"] as const);
  if (metadata) marketplace.metadata = metadata;
  return { ok: true, marketplace };
}
