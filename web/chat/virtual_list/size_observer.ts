// One ResizeObserver for the whole application, made on first use. Each observed
// element may have several callbacks, each told the element's border-box height.
// The callbacks of one round of notifications are flushed to the screen together,
// before the frame is painted.
import { flushSync } from "react-dom";

type SizeCallback = (height: number) => void;

let observer: ResizeObserver | null = null;
const callbacks = new Map<Element, Set<SizeCallback>>();
/** Set while the observer's round runs. */
let delivering = false;
/** Elements first watched during a round: observed on the next frame (see below). */
let deferred: Element[] = [];

function heightOf(entry: ResizeObserverEntry): number {
  const box = entry.borderBoxSize?.[0];
  return box ? box.blockSize : entry.target.getBoundingClientRect().height;
}

function shared(): ResizeObserver {
  observer ??= new ResizeObserver((entries) => {
    delivering = true;
    try {
      flushSync(() => {
        for (const entry of entries) {
          const height = heightOf(entry);
          for (const callback of [...(callbacks.get(entry.target) ?? [])]) callback(height);
        }
      });
    } finally {
      delivering = false;
    }
  });
  return observer;
}

function observeDeferred(): void {
  const elements = deferred;
  deferred = [];
  for (const element of elements) if (callbacks.has(element)) shared().observe(element);
}

/**
 * Observes `element`'s height; returns the end of this observation. Only the first
 * callback of an element is sure to hear its height at once; later ones hear changes.
 */
export function observeSize(element: Element, callback: SizeCallback): () => void {
  let set = callbacks.get(element);
  if (!set) {
    set = new Set();
    callbacks.set(element, set);
    // An element observed inside a round (an item drawn because another one shrank)
    // would be left for the next frame with the browser's loop error: observe it
    // on that frame instead. Its first height was taken when it was laid out.
    if (delivering) {
      if (deferred.length === 0) requestAnimationFrame(observeDeferred);
      deferred.push(element);
    } else {
      shared().observe(element);
    }
  }
  set.add(callback);
  return () => {
    if (!set.delete(callback) || set.size > 0) return;
    callbacks.delete(element);
    observer?.unobserve(element);
  };
}

/** How many elements the shared observer watches (for tests). */
export function observedElementCount(): number {
  return callbacks.size;
}
