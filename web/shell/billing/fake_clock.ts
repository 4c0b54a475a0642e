// A clock whose time moves only when a test says so.
import type { Clock, TimerId } from "./clock";

interface Timer {
  id: TimerId;
  at: number;
  every: number | null;
  run: () => void;
}

export class FakeClock implements Clock {
  #now: number;
  #nextId = 1;
  #timers: Timer[] = [];

  constructor(startMs = Date.UTC(2026, 0, 1, 8, 0, 0)) {
    this.#now = startMs;
  }

  now = (): number => this.#now;

  setInterval = (run: () => void, ms: number): TimerId => this.#add(run, ms, ms);
  setTimeout = (run: () => void, ms: number): TimerId => this.#add(run, ms, null);
  clearInterval = (id: TimerId): void => this.#remove(id);
  clearTimeout = (id: TimerId): void => this.#remove(id);

  /** Timers still waiting. */
  get pending(): number {
    return this.#timers.length;
  }

  /** Moves the time on by `ms`, running every timer that falls due, in time order. */
  advance(ms: number): void {
    const end = this.#now + ms;
    for (;;) {
      const due = this.#timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.#now = due.at;
      if (due.every === null) this.#remove(due.id);
      else due.at += due.every;
      due.run();
    }
    this.#now = end;
  }

  #add(run: () => void, ms: number, every: number | null): TimerId {
    const id = this.#nextId++;
    this.#timers.push({ id, at: this.#now + Math.max(0, ms), every: every === null ? null : Math.max(1, every), run });
    return id;
  }

  #remove(id: TimerId): void {
    this.#timers = this.#timers.filter((t) => t.id !== id);
  }
}
