// The vendor's list of blocked plugin versions: fetched from the backend at start and every
// six hours, kept in local storage so that a start without the backend still blocks.
import { getApiClient } from "../../shell/api/client";
import { isPlainObject, notifyListeners, readStoredJson, writeStoredJson } from "./local_store";

export const BLOCKLIST_KEY = "kelvro.plugin.blocklist.v1";
export const BLOCKLIST_PATH = "/api/marketplace/blocklist";
export const BLOCKLIST_POLL_MS = 21_600_000;

export interface BlocklistEntry {
  pluginName: string;
  versionGlob: string;
  reason: string;
}

/** What fetches the list; the backend client's `get` by default. */
export interface BlocklistSource {
  get<T = unknown>(path: string): Promise<T>;
}

const XYZ = /^(\d+)\.(\d+)\.(\d+)/;
const OPERATOR_GLOB = /^(<=|<|>=|>)\s*(\d+)\.(\d+)\.(\d+)/;

function compare(a: readonly number[], b: readonly number[]): number {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i]! - b[i]!;
  return 0;
}

/** Whether a version falls under a glob: "*", an operator with x.y.z, or x.y.z itself. */
export function matchesVersionGlob(glob: string, version: string | null | undefined): boolean {
  const g = glob.trim();
  if (g === "*") return true;
  if (!version) return false;
  const v = XYZ.exec(version);
  if (!v) return g === version;
  const numbers = [Number(v[1]), Number(v[2]), Number(v[3])];
  const op = OPERATOR_GLOB.exec(g);
  if (op) {
    const c = compare(numbers, [Number(op[2]), Number(op[3]), Number(op[4])]);
    switch (op[1]) {
      case "<=":
        return c <= 0;
      case "<":
        return c < 0;
      case ">=":
        return c >= 0;
      default:
        return c > 0;
    }
  }
  const exact = XYZ.exec(g);
  return exact !== null && compare(numbers, [Number(exact[1]), Number(exact[2]), Number(exact[3])]) === 0;
}

function validEntries(value: unknown): BlocklistEntry[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter(
      (e): e is BlocklistEntry =>
        isPlainObject(e) && typeof e.pluginName === "string" && typeof e.versionGlob === "string" && typeof e.reason === "string",
    )
    .map(({ pluginName, versionGlob, reason }) => ({ pluginName, versionGlob, reason }));
}

export class BlocklistPoller {
  #entries: BlocklistEntry[];
  #fetchedAt: string | null;
  #timer: ReturnType<typeof setInterval> | null = null;
  readonly #listeners = new Set<() => void>();
  readonly #source: () => BlocklistSource;

  constructor(source: () => BlocklistSource = getApiClient) {
    this.#source = source;
    const stored = readStoredJson(BLOCKLIST_KEY);
    this.#entries = isPlainObject(stored) ? validEntries(stored.entries) : [];
    this.#fetchedAt = isPlainObject(stored) && typeof stored.fetchedAt === "string" ? stored.fetchedAt : null;
  }

  get entries(): readonly BlocklistEntry[] {
    return this.#entries;
  }

  get fetchedAt(): string | null {
    return this.#fetchedAt;
  }

  /** Fetches at once, then every six hours; a second call does nothing. */
  start(): void {
    if (this.#timer !== null) return;
    this.#timer = setInterval(() => void this.fetchOnce(), BLOCKLIST_POLL_MS);
    void this.fetchOnce();
  }

  /** One fetch; a failure is logged and the list stays as it was. */
  async fetchOnce(): Promise<void> {
    try {
      const data = await this.#source().get<unknown>(BLOCKLIST_PATH);
      if (!isPlainObject(data) || !Array.isArray(data.entries)) throw new Error("blocklist 响应缺 entries");
      this.#entries = validEntries(data.entries);
      this.#fetchedAt = typeof data.fetchedAt === "string" ? data.fetchedAt : null;
      writeStoredJson(BLOCKLIST_KEY, { entries: this.#entries, fetchedAt: this.#fetchedAt });
    } catch (err) {
      console.warn("[blocklist-poller] 拉取失败:", err);
      return;
    }
    this.#notify();
  }

  /** The first entry for this exact name whose glob takes the version. */
  match(name: string, version: string | null | undefined): BlocklistEntry | null {
    if (!name) return null;
    return this.#entries.find((e) => e.pluginName === name && matchesVersionGlob(e.versionGlob, version)) ?? null;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  /** Stops the timer (tests; the page keeps it until it closes). */
  stop(): void {
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
  }

  #notify(): void {
    notifyListeners(this.#listeners, "[blocklist-poller]");
  }
}

let poller: BlocklistPoller | null = null;

export function getBlocklistPoller(): BlocklistPoller {
  poller ??= new BlocklistPoller();
  return poller;
}

export function bootstrapBlocklistPoller(): void {
  getBlocklistPoller().start();
}

/** Forgets the poller, as a fresh start would (tests). */
export function resetBlocklistPollerForTests(): void {
  poller?.stop();
  poller = null;
}
