// What the model last read or wrote of each file, by absolute path, shared by all
// conversations of the process. The writing tools check it before they change a
// file, so that nothing is overwritten that the model has not read whole, or that
// changed since. Past 64 Mi cached characters the least recently used entries go.
import type { LineEnding } from "./codec";

export interface FileReadState {
  /** Modification time after the read or write, epoch milliseconds (0 when unknown). */
  mtime: number;
  /** The whole text as last read or written, with LF line breaks. */
  content: string;
  /** True when the last read was a page. */
  partial: boolean;
  originalLineEnding: LineEnding;
}

export const READ_STATE_MAX_CHARS = 64 * 1024 * 1024;

export class FileReadStateCache {
  readonly #entries = new Map<string, FileReadState>();
  #chars = 0;

  constructor(readonly maxChars: number = READ_STATE_MAX_CHARS) {}

  get(path: string): FileReadState | undefined {
    const state = this.#entries.get(path);
    if (state) {
      this.#entries.delete(path);
      this.#entries.set(path, state);
    }
    return state;
  }

  set(path: string, state: FileReadState): void {
    this.delete(path);
    this.#entries.set(path, state);
    this.#chars += state.content.length;
    for (const [oldest, old] of this.#entries) {
      if (this.#chars <= this.maxChars || oldest === path) break;
      this.#entries.delete(oldest);
      this.#chars -= old.content.length;
    }
  }

  delete(path: string): void {
    const old = this.#entries.get(path);
    if (!old) return;
    this.#entries.delete(path);
    this.#chars -= old.content.length;
  }

  get size(): number {
    return this.#entries.size;
  }

  /** Cached characters over all entries. */
  get chars(): number {
    return this.#chars;
  }

  clear(): void {
    this.#entries.clear();
    this.#chars = 0;
  }
}

/** The one cache of the process. */
export const fileReadStates = new FileReadStateCache();
