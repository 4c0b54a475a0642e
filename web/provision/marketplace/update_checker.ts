// Whether installed plugins have another version in the official catalog: asked at start-up
// and then once an hour, by plugin name, in groups of 200 names.
import { notifyListeners } from "../plugins/local_store";
import { getPluginRegistry } from "../plugins/registry";
import { getMarketplaceClient, type UpdateRecord } from "./client";

export const UPDATE_CHECK_INTERVAL_MS = 3_600_000;
export const NAMES_PER_CHECK = 200;

export class PluginUpdateChecker {
  #latest = new Map<string, UpdateRecord>();
  readonly #listeners = new Set<() => void>();
  #timer: ReturnType<typeof setInterval> | null = null;

  getLatest(name: string): UpdateRecord | null {
    return this.#latest.get(name) ?? null;
  }

  /** Plain text comparison: a lower catalog version counts as an update too. */
  hasUpdate(name: string, version: string | null | undefined): boolean {
    const record = this.#latest.get(name);
    return record !== undefined && typeof version === "string" && version !== "" && record.latestVersion !== version;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  /** One check of every user plugin's name. It never throws. */
  async checkOnce(): Promise<void> {
    const names = getPluginRegistry()
      .listAll()
      .filter((r) => r.source === "user")
      .map((r) => r.name);
    if (names.length === 0) {
      if (this.#latest.size > 0) {
        this.#latest = new Map();
        this.#notify();
      }
      return;
    }
    const next = new Map<string, UpdateRecord>();
    try {
      for (let at = 0; at < names.length; at += NAMES_PER_CHECK) {
        const answer = await getMarketplaceClient().checkUpdates(names.slice(at, at + NAMES_PER_CHECK));
        for (const record of Array.isArray(answer?.latest) ? answer.latest : []) next.set(record.name, record);
      }
    } catch (err) {
      console.warn("[update-checker] 检查更新失败:", err);
      return;
    }
    this.#latest = next;
    this.#notify();
  }

  start(): void {
    if (this.#timer !== null) return;
    void this.checkOnce();
    this.#timer = setInterval(() => void this.checkOnce(), UPDATE_CHECK_INTERVAL_MS);
  }

  /** Stops the hourly check (tests). */
  stop(): void {
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
  }

  #notify(): void {
    notifyListeners(this.#listeners, "[update-checker]");
  }
}

let checker: PluginUpdateChecker | null = null;

export function getUpdateChecker(): PluginUpdateChecker {
  checker ??= new PluginUpdateChecker();
  return checker;
}

export function bootstrapUpdateChecker(): void {
  getUpdateChecker().start();
}

/** Forgets the checker and its timer (tests). */
export function resetUpdateCheckerForTests(): void {
  checker?.stop();
  checker = null;
}
