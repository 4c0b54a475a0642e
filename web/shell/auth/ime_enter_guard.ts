/** Tells an Enter that finishes an input-method composition from one that submits. */
export class ImeEnterGuard {
  #composing = false;
  #endedAt = -Infinity;
  readonly #windowMs: number;
  readonly #now: () => number;

  constructor(options: { windowMs?: number; now?: () => number } = {}) {
    this.#windowMs = options.windowMs ?? 50;
    this.#now = options.now ?? (() => performance.now());
  }

  readonly onCompositionStart = (): void => {
    this.#composing = true;
  };

  readonly onCompositionEnd = (): void => {
    this.#composing = false;
    this.#endedAt = this.#now();
  };

  isImeEnter(event: { isComposing?: boolean; nativeEvent?: { isComposing?: boolean }; keyCode?: number }): boolean {
    if (event.isComposing || event.nativeEvent?.isComposing || event.keyCode === 229) return true;
    if (this.#composing) return true;
    return this.#now() - this.#endedAt < this.#windowMs;
  }
}
