// A queue of item ids worked by one worker in arrival order. An id already
// waiting is not queued twice; the worker wakes when something arrives.
export class ItemQueue {
  readonly #waiting: string[] = [];
  readonly #work: (id: string) => Promise<void>;
  readonly #label: string;
  #running: Promise<void> | null = null;

  constructor(label: string, work: (id: string) => Promise<void>) {
    this.#label = label;
    this.#work = work;
  }

  /** False when the id was already waiting. */
  add(id: string): boolean {
    if (this.#waiting.includes(id)) return false;
    this.#waiting.push(id);
    this.#running ??= this.#drain();
    return true;
  }

  /** Resolves once nothing waits and the worker is idle. */
  async whenIdle(): Promise<void> {
    while (this.#running) await this.#running;
  }

  get waiting(): readonly string[] {
    return this.#waiting;
  }

  async #drain(): Promise<void> {
    // Let the caller's own synchronous steps run before the first item.
    await Promise.resolve();
    try {
      for (let id = this.#waiting.shift(); id !== undefined; id = this.#waiting.shift()) {
        try {
          await this.#work(id);
        } catch (err) {
          console.warn(`[${this.#label}] item=${id} 处理异常:`, err);
        }
      }
    } finally {
      this.#running = null;
    }
  }
}
