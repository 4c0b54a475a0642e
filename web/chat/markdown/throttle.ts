// Runs a job with the latest argument 1000 ms after the latest call, but no later than
// 1000 ms after the first call that is still waiting.
export const THROTTLE_MS = 1000;

export class Throttle<T> {
  readonly #run: (arg: T) => void;
  readonly #waitMs: number;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #firstWaitingAt: number | null = null;
  #latest: { arg: T } | null = null;

  constructor(run: (arg: T) => void, waitMs = THROTTLE_MS) {
    this.#run = run;
    this.#waitMs = waitMs;
  }

  call(arg: T): void {
    const now = Date.now();
    this.#latest = { arg };
    if (this.#firstWaitingAt === null) this.#firstWaitingAt = now;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    if (now - this.#firstWaitingAt >= this.#waitMs) {
      this.#flush();
      return;
    }
    this.#timer = setTimeout(() => this.#flush(), this.#waitMs);
  }

  cancel(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    this.#firstWaitingAt = null;
    this.#latest = null;
  }

  #flush(): void {
    const latest = this.#latest;
    this.cancel();
    if (latest) this.#run(latest.arg);
  }
}
