// Many changes, one redraw: calls that arrive while a streamed answer grows are folded into
// one per animation frame. Where frames do not come (a hidden window), a timer stands in.

/** Folds `schedule` calls into one call of `run` at the next animation frame, or after `maxDelayMs` at the latest. */
export class FrameCoalescer {
  #frame: number | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;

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
      this.run();
    };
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
}

/**
 * Subscribes `listener` through `subscribe`; the changes for which `mayWait` answers true are
 * folded into one call per animation frame, any other change is passed on at once (and takes
 * a waiting call with it). Returns the removal.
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
