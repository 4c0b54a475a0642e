// The mentions inserted into the composer since the last send, one per key. The
// chat page adds a reference when the picker chooses it, prunes the list to the
// chips still in the text on every input, and empties it on send. One registry
// per window: it outlives conversation switches.
import { useSyncExternalStore } from "react";
import { createListeners } from "../../shell/listeners";
import { mentionKey, type MentionRef } from "../mentions";

export class MentionRegistry {
  #refs: readonly MentionRef[] = Object.freeze([]);
  readonly #listeners = createListeners();

  /** The references in the order they were added. */
  list(): readonly MentionRef[] {
    return this.#refs;
  }

  keys(): Set<string> {
    return new Set(this.#refs.map(mentionKey));
  }

  has(key: string): boolean {
    return this.#refs.some((ref) => mentionKey(ref) === key);
  }

  /** Adds the reference unless one with its key is already there. */
  add(ref: MentionRef): void {
    if (this.has(mentionKey(ref))) return;
    this.#set([...this.#refs, ref]);
  }

  /** Notifies only when it was not empty. */
  clear(): void {
    if (this.#refs.length === 0) return;
    this.#set([]);
  }

  replace(refs: readonly MentionRef[]): void {
    this.#set([...refs]);
  }

  /** Keeps the references whose key is in `keys`; notifies only when something was removed. */
  prune(keys: Iterable<string>): void {
    const keep = new Set(keys);
    const next = this.#refs.filter((ref) => keep.has(mentionKey(ref)));
    if (next.length === this.#refs.length) return;
    this.#set(next);
  }

  readonly subscribe = (listener: () => void): (() => void) => this.#listeners.subscribe(listener);

  #set(refs: MentionRef[]): void {
    this.#refs = Object.freeze(refs);
    this.#listeners.notify();
  }
}

/** The window's registry. */
export const mentionRegistry = new MentionRegistry();

/** The registry's references, redrawn on every change. */
export function useMentionRefs(registry: MentionRegistry = mentionRegistry): readonly MentionRef[] {
  return useSyncExternalStore(registry.subscribe, () => registry.list());
}
