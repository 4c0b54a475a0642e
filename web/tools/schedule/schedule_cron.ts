// One-shot reminders: kept in the webview's local storage, checked at start and
// then once a minute; each due entry is removed and handed to the trigger handler
// (the chat module's shows a desktop notification). An entry whose time passed
// while the program was closed fires at the first check after the next start.
import { newCronId } from "../../engine/ids";

export interface ReminderEntry {
  id: string;
  /** Trimmed. */
  description: string;
  /** ISO 8601 UTC with milliseconds. */
  triggerAt: string;
  createdAt: number;
}

export const SCHEDULE_STORAGE_KEY = "kelvro.schedule.entries";
export const SCHEDULE_CHECK_INTERVAL_MS = 60_000;

export interface ScheduleStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export type TriggerHandler = (entry: ReminderEntry) => void | Promise<void>;

function defaultStorage(): ScheduleStorage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

// Date, "T", time (minutes, optional seconds and fraction), optional zone.
const ISO_FORM = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(Z|[+-]\d{2}(?::?\d{2})?)?$/i;

const daysIn = (year: number, month: number) => new Date(Date.UTC(year, month, 0)).getUTCDate();

/**
 * The epoch milliseconds of an ISO 8601 date and time, or none for any other
 * form: the date parser's guesses ("2026/05/20 14:30", "May 20", "tomorrow")
 * are not taken. Without a zone the time is local.
 */
export function parseIsoDateTime(text: string): number | null {
  const m = ISO_FORM.exec(text.trim());
  if (!m) return null;
  const [year, month, day, hour, minute] = [m[1], m[2], m[3], m[4], m[5]].map(Number) as [number, number, number, number, number];
  const second = m[6] === undefined ? 0 : Number(m[6]);
  const ms = m[7] === undefined ? 0 : Math.floor(Number(`0.${m[7]}`) * 1000);
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 59) return null;
  const zone = m[8];
  if (zone === undefined) return new Date(year, month - 1, day, hour, minute, second, ms).getTime();
  let offsetMinutes = 0;
  if (zone.toUpperCase() !== "Z") {
    const digits = zone.slice(1).replace(":", "");
    const hours = Number(digits.slice(0, 2));
    const minutes = digits.length > 2 ? Number(digits.slice(2, 4)) : 0;
    if (hours > 23 || minutes > 59) return null;
    offsetMinutes = (zone.startsWith("-") ? -1 : 1) * (hours * 60 + minutes);
  }
  return Date.UTC(year, month - 1, day, hour, minute, second, ms) - offsetMinutes * 60_000;
}

function isEntry(value: unknown): value is ReminderEntry {
  if (typeof value !== "object" || value === null) return false;
  const e = value as Record<string, unknown>;
  return typeof e.id === "string" && typeof e.description === "string" && typeof e.triggerAt === "string" && typeof e.createdAt === "number";
}

export interface ScheduleCronOptions {
  /** The webview's local storage unless given. */
  storage?: ScheduleStorage;
  intervalMs?: number;
  now?: () => number;
}

export class ScheduleCron {
  readonly #storage: ScheduleStorage | undefined;
  readonly #intervalMs: number;
  readonly #now: () => number;
  #entries: ReminderEntry[];
  #handler: TriggerHandler | null = null;
  #timer: ReturnType<typeof setInterval> | null = null;

  constructor(options: ScheduleCronOptions = {}) {
    this.#storage = "storage" in options ? options.storage : defaultStorage();
    this.#intervalMs = options.intervalMs ?? SCHEDULE_CHECK_INTERVAL_MS;
    this.#now = options.now ?? Date.now;
    this.#entries = this.#load();
  }

  #load(): ReminderEntry[] {
    try {
      const raw = this.#storage?.getItem(SCHEDULE_STORAGE_KEY);
      if (!raw) return [];
      const parsed: unknown = JSON.parse(raw);
      return Array.isArray(parsed) ? parsed.filter(isEntry) : [];
    } catch {
      return [];
    }
  }

  #store(): void {
    try {
      this.#storage?.setItem(SCHEDULE_STORAGE_KEY, JSON.stringify(this.#entries));
    } catch {
      // The entries stay in memory for this run.
    }
  }

  setTriggerHandler(handler: TriggerHandler): void {
    this.#handler = handler;
  }

  /** A check now, then one per interval; a second start does nothing. */
  start(): void {
    if (this.#timer !== null) return;
    this.#timer = setInterval(() => void this.check(), this.#intervalMs);
    void this.check();
  }

  /** Stops the checks (tests; the product's scheduler runs until the window closes). */
  stop(): void {
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
  }

  /** The pending entries, in stored order. */
  entries(): ReminderEntry[] {
    return [...this.#entries];
  }

  /** The new entry, or none for a blank description or a time that does not parse or has passed. */
  add(description: string, triggerAt: string): ReminderEntry | null {
    const text = description.trim();
    if (text === "") return null;
    const at = parseIsoDateTime(triggerAt);
    const now = this.#now();
    if (at === null || at < now) return null;
    const entry: ReminderEntry = { id: newCronId(), description: text, triggerAt: new Date(at).toISOString(), createdAt: now };
    this.#entries = [...this.#entries, entry];
    this.#store();
    return entry;
  }

  /**
   * Removes the due entries and hands each, in stored order, to the handler. They
   * are stored as gone before the first is handed on, so a failing handler never
   * makes one fire twice.
   */
  async check(): Promise<void> {
    const handler = this.#handler;
    if (!handler) return;
    const now = this.#now();
    const isDue = (e: ReminderEntry) => {
      const at = Date.parse(e.triggerAt);
      return Number.isNaN(at) || at <= now;
    };
    const due = this.#entries.filter(isDue);
    if (due.length === 0) return;
    this.#entries = this.#entries.filter((e) => !isDue(e));
    this.#store();
    for (const entry of due) {
      try {
        await handler(entry);
      } catch (err) {
        console.error("[ScheduleCron] trigger handler error:", err);
      }
    }
  }
}
