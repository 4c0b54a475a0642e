// Drawn diagrams by theme and source, least recently used first.
export const DIAGRAM_CACHE_LIMIT = 32;

export class DiagramCache {
  readonly #entries = new Map<string, string>();
  readonly #limit: number;

  constructor(limit = DIAGRAM_CACHE_LIMIT) {
    this.#limit = limit;
  }

  static key(theme: "dark" | "light", source: string): string {
    return `${theme}::${source.trim()}`;
  }

  /** The SVG, moved to the most recent place. */
  get(key: string): string | undefined {
    const svg = this.#entries.get(key);
    if (svg === undefined) return undefined;
    this.#entries.delete(key);
    this.#entries.set(key, svg);
    return svg;
  }

  set(key: string, svg: string): void {
    this.#entries.delete(key);
    this.#entries.set(key, svg);
    while (this.#entries.size > this.#limit) {
      const oldest = this.#entries.keys().next().value;
      if (oldest === undefined) break;
      this.#entries.delete(oldest);
    }
  }

  clear(): void {
    this.#entries.clear();
  }

  /** Least recently used first. */
  keys(): string[] {
    return [...this.#entries.keys()];
  }
}
