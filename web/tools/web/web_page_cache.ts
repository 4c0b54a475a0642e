// The Markdown of recently fetched pages, shared by every conversation of the
// process: entries live 15 minutes, their UTF-8 sizes together stay within 50 MiB,
// and the least recently used entry goes first.

export const PAGE_CACHE_TTL_MS = 15 * 60 * 1000;
export const PAGE_CACHE_MAX_BYTES = 50 * 1024 * 1024;

interface Entry {
  markdown: string;
  expiresAt: number;
  bytes: number;
}

export interface WebPageCacheOptions {
  ttlMs?: number;
  maxBytes?: number;
  /** The clock (epoch milliseconds). */
  now?: () => number;
}

const encoder = new TextEncoder();

export class WebPageCache {
  // A Map keeps insertion order: re-inserting an entry makes it the most recent.
  readonly #entries = new Map<string, Entry>();
  readonly #ttlMs: number;
  readonly #maxBytes: number;
  readonly #now: () => number;
  #bytes = 0;

  constructor(options: WebPageCacheOptions = {}) {
    this.#ttlMs = options.ttlMs ?? PAGE_CACHE_TTL_MS;
    this.#maxBytes = options.maxBytes ?? PAGE_CACHE_MAX_BYTES;
    this.#now = options.now ?? Date.now;
  }

  /** The Markdown stored for the URL; an expired entry is dropped and counts as missing. */
  get(url: string): string | undefined {
    const entry = this.#entries.get(url);
    if (!entry) return undefined;
    this.#entries.delete(url);
    if (entry.expiresAt <= this.#now()) {
      this.#bytes -= entry.bytes;
      return undefined;
    }
    this.#entries.set(url, entry);
    return entry.markdown;
  }

  /**
   * Stores the Markdown as the most recent entry, replacing one of the same URL,
   * after evicting the least recently used entries until it fits. An entry larger
   * than the whole limit is still stored, alone.
   */
  set(url: string, markdown: string): void {
    this.#drop(url);
    const bytes = encoder.encode(markdown).length;
    for (const [key] of this.#entries) {
      if (this.#bytes + bytes <= this.#maxBytes) break;
      this.#drop(key);
    }
    this.#entries.set(url, { markdown, expiresAt: this.#now() + this.#ttlMs, bytes });
    this.#bytes += bytes;
  }

  has(url: string): boolean {
    return this.#entries.has(url);
  }

  get size(): number {
    return this.#entries.size;
  }

  /** The summed UTF-8 size of the stored Markdown. */
  get totalBytes(): number {
    return this.#bytes;
  }

  clear(): void {
    this.#entries.clear();
    this.#bytes = 0;
  }

  #drop(url: string): void {
    const entry = this.#entries.get(url);
    if (!entry) return;
    this.#entries.delete(url);
    this.#bytes -= entry.bytes;
  }
}

/** The cache of the process. */
export const webPageCache = new WebPageCache();
