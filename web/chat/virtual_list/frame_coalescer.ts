// Many changes, one redraw: calls that arrive while a streamed answer grows are folded into
// one per animation frame. Where frames do not come (a hidden window), a timer stands in.
// A run that kept the page busy (the redraw it causes, which React does in the same task)
// holds the next one back for as long again: on a slow or loaded machine a streamed answer
// then leaves the main thread at least half its time for the user's input, where redraws
// back to back would queue every key press behind the next ones.

/** The longest a run's own time holds the next one back. */
export const MAX_PACE_MS = 1000;

/** Folds `schedule` calls into one call of `run` at the next animation frame, or after `maxDelayMs` at the latest. */
export class FrameCoalescer {
  #frame: number | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  /** No run before this time (`performance.now()`). */
  #readyAt = 0;

  constructor(
    private readonly run: () => void,
    private readonly maxDelayMs = 50,
  ) {}

  /** Whether a call waits. */
  get pending(): boolean {
    return this.#frame !== null || this.#timer !== null;
  }

  schedule(): void {
    if (this.pending) return;
    const fire = () => {
      if (!this.pending) return;
      this.cancel();
      this.#timedRun();
    };
    const wait = this.#readyAt - performance.now();
    if (wait > 0) {
      this.#timer = setTimeout(fire, wait);
      return;
    }
    if (typeof requestAnimationFrame === "function") this.#frame = requestAnimationFrame(fire);
    this.#timer = setTimeout(fire, this.maxDelayMs);
  }

  /** Runs a waiting call now. */
  flush(): void {
    if (!this.pending) return;
    this.cancel();
    this.run();
  }

  /** Drops a waiting call. */
  cancel(): void {
    if (this.#frame !== null) cancelAnimationFrame(this.#frame);
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#frame = null;
    this.#timer = null;
  }

  /** Runs, and measures the run up to the end of the microtasks it queued (a sync React render and commit). */
  #timedRun(): void {
    const started = performance.now();
    this.run();
    queueMicrotask(() => {
      const now = performance.now();
      this.#readyAt = now + Math.min(MAX_PACE_MS, now - started);
    });
  }
}

/**
 * Subscribes `listener` through `subscribe`; the changes for which `mayWait` answers true are
 * folded into one call per animation frame (paced as above), any other change is passed on at
 * once (and takes a waiting call with it). Returns the removal.
 */
export function subscribeFolded(subscribe: (onChange: () => void) => () => void, listener: () => void, mayWait: () => boolean): () => void {
  const frames = new FrameCoalescer(listener);
  const stop = subscribe(() => {
    if (mayWait()) {
      frames.schedule();
      return;
    }
    frames.cancel();
    listener();
  });
  return () => {
    stop();
    frames.cancel();
  };
}
