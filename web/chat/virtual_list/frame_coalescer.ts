// Many changes, one redraw: calls that arrive while a streamed answer grows are folded into
// one per animation frame. Where frames do not come (a hidden window), a timer stands in.
// A run that kept the page busy holds the next one back for as long again: on a slow or
// loaded machine a streamed answer then leaves the main thread at least half its time for the
// user's input, where redraws back to back would queue every key press behind the next ones.
// A run's cost is measured up to the first task after the frame it ran in: the redraw React
// does in the run's task, and that frame's style, layout and painting, which in a window drawn
// without a GPU take several times as long as the redraw itself.

/** The longest a run's own time holds the next one back. */
export const MAX_PACE_MS = 1000;

/** Folds `schedule` calls into one call of `run` at the next animation frame, or after `maxDelayMs` at the latest. */
export class FrameCoalescer {
  #frame: number | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  /** No run before this time (`performance.now()`). */
  #readyAt = 0;
  /** The last run's frame is not drawn yet: its cost is not known. */
  #measuring = false;
  /** A call came while the last run was measured. */
  #held = false;

  constructor(
    private readonly run: () => void,
    private readonly maxDelayMs = 50,
  ) {}

  /** Whether a call waits. */
  get pending(): boolean {
    return this.#frame !== null || this.#timer !== null || this.#held;
  }

  schedule(): void {
    if (this.pending) return;
    if (this.#measuring) {
      this.#held = true;
      return;
    }
    const wait = this.#readyAt - performance.now();
    if (wait > 0) {
      this.#timer = setTimeout(() => {
        this.#timer = null;
        this.#atFrame();
      }, wait);
      return;
    }
    this.#atFrame();
  }

  /** Runs a waiting call now. */
  flush(): void {
    if (!this.pending) return;
    this.cancel();
    this.run();
  }

  /** Drops a waiting call. */
  cancel(): void {
    this.#held = false;
    if (this.#frame !== null) cancelAnimationFrame(this.#frame);
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#frame = null;
    this.#timer = null;
  }

  #atFrame(): void {
    const fire = () => {
      if (!this.pending) return;
      this.cancel();
      this.#timedRun();
    };
    if (typeof requestAnimationFrame === "function") this.#frame = requestAnimationFrame(fire);
    this.#timer = setTimeout(fire, this.maxDelayMs);
  }

  /** Runs (in a frame's callback), and measures the run up to the first task after that frame. */
  #timedRun(): void {
    const started = performance.now();
    this.run();
    this.#measuring = true;
    // Queued from within the frame's callbacks, this task comes once the frame is drawn.
    setTimeout(() => {
      const now = performance.now();
      this.#readyAt = now + Math.min(MAX_PACE_MS, now - started);
      this.#measuring = false;
      if (!this.#held) return;
      this.#held = false;
      this.schedule();
    }, 0);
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
