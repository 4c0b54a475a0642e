// The list of marketplaces: the built-in official catalog, then the user's sources of other
// publishers, kept as one JSON array in local storage.
import { isPlainObject, notifyListeners, readStoredJson, writeStoredJson } from "../plugins/local_store";

export const MARKETPLACE_SOURCES_KEY = "kelvro.marketplace.sources.v1";

export type MarketplaceSourceKind = "official" | "url" | "github" | "git";

export interface MarketplaceSource {
  id: string;
  name: string;
  kind: MarketplaceSourceKind;
  /** Only trusted sources are fetched; user sources start untrusted. */
  trusted: boolean;
  /** kind "url": the https address of the marketplace.json file. */
  url?: string;
  /** kind "github": "owner/repo". */
  repo?: string;
  /** kind "git": the repository address handed to git. */
  gitUrl?: string;
  /** kinds "github" and "git": branch or tag; absent: the default branch. */
  ref?: string;
  /** kinds "github" and "git": the manifest's path in the repository; absent: the host's default. */
  path?: string;
  /** ISO 8601 time at which the last fetch ended. */
  lastFetchedAt?: string;
  /** Error of the last fetch; absent after one that succeeded. */
  lastError?: string;
}

export const OFFICIAL_SOURCE_ID = "official";

export const OFFICIAL_SOURCE: Readonly<MarketplaceSource> = Object.freeze({
  id: OFFICIAL_SOURCE_ID,
  name: "YQ 官方",
  kind: "official",
  trusted: true,
});

export const KIND_LABELS: Readonly<Record<MarketplaceSourceKind, string>> = Object.freeze({
  official: "YQ 官方",
  url: "URL marketplace",
  github: "GitHub 仓库",
  git: "git 仓库",
});

type SourceLocation = Pick<MarketplaceSource, "kind" | "url" | "repo" | "gitUrl" | "ref" | "path">;

/** The identity of a source, from its kind, location, ref and path (never its display name). */
export function sourceIdOf(source: SourceLocation): string {
  const tail = `#${source.ref ?? "default"}@${source.path ?? "default"}`;
  switch (source.kind) {
    case "official":
      return OFFICIAL_SOURCE_ID;
    case "url":
      return `url:${source.url ?? ""}`;
    case "github":
      return `github:${source.repo ?? ""}${tail}`;
    case "git":
      return `git:${source.gitUrl ?? ""}${tail}`;
  }
}

function loadStored(): MarketplaceSource[] {
  const value = readStoredJson(MARKETPLACE_SOURCES_KEY);
  if (!Array.isArray(value)) return [];
  return value.filter(
    (e): e is MarketplaceSource =>
      isPlainObject(e) &&
      typeof e.id === "string" &&
      typeof e.name === "string" &&
      typeof e.kind === "string" &&
      typeof e.trusted === "boolean" &&
      e.kind !== "official",
  );
}

export class MarketplaceSources {
  #user: MarketplaceSource[];
  readonly #listeners = new Set<() => void>();

  constructor() {
    this.#user = loadStored();
  }

  listAll(): MarketplaceSource[] {
    return [{ ...OFFICIAL_SOURCE }, ...this.#user.map((s) => ({ ...s }))];
  }

  listUser(): MarketplaceSource[] {
    return this.#user.map((s) => ({ ...s }));
  }

  get(id: string): MarketplaceSource | null {
    if (id === OFFICIAL_SOURCE_ID) return { ...OFFICIAL_SOURCE };
    const found = this.#user.find((s) => s.id === id);
    return found ? { ...found } : null;
  }

  add(source: MarketplaceSource): void {
    if (source.kind === "official" || source.id === OFFICIAL_SOURCE_ID) throw new Error("官方源是内置的，不能添加");
    if (this.#user.some((s) => s.id === source.id)) throw new Error(`source id 已存在: ${source.id}`);
    this.#user = [...this.#user, { ...source }];
    this.#store();
  }

  remove(id: string): void {
    if (id === OFFICIAL_SOURCE_ID) throw new Error("官方源不能删除");
    const kept = this.#user.filter((s) => s.id !== id);
    if (kept.length === this.#user.length) return;
    this.#user = kept;
    this.#store();
  }

  /** Merges `changes` (a key set to undefined is removed); `id` and `kind` never change. */
  update(id: string, changes: Partial<MarketplaceSource>): void {
    const at = this.#user.findIndex((s) => s.id === id);
    if (id === OFFICIAL_SOURCE_ID || at < 0) return;
    const next: MarketplaceSource = { ...this.#user[at]! };
    const writable = next as unknown as Record<string, unknown>;
    for (const [key, value] of Object.entries(changes)) {
      if (key === "id" || key === "kind") continue;
      if (value === undefined) delete writable[key];
      else writable[key] = value;
    }
    this.#user = this.#user.map((s, i) => (i === at ? next : s));
    this.#store();
  }

  trust(id: string): void {
    this.update(id, { trusted: true });
  }

  revokeTrust(id: string): void {
    this.update(id, { trusted: false });
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  #store(): void {
    writeStoredJson(MARKETPLACE_SOURCES_KEY, this.#user);
    notifyListeners(this.#listeners, "[marketplace]");
  }
}

let sources: MarketplaceSources | null = null;

export function getMarketplaceSources(): MarketplaceSources {
  sources ??= new MarketplaceSources();
  return sources;
}

/** Forgets the loaded list, as a fresh start would (tests). */
export function resetMarketplaceSourcesForTests(): void {
  sources = null;
}
