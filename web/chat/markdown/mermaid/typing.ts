// When the user last typed into the page's editable fields, and a wait for a pause in it: a
// diagram's drawing is one long task that cannot be split, so it starts only while nobody types,
// and no keystroke queues behind a drawing that started after it.

/** How long the keyboard stays quiet before a waiting drawing starts. */
export const TYPING_PAUSE_MS = 500;

let lastKeyAt = Number.NEGATIVE_INFINITY;

function typesText(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || target instanceof HTMLTextAreaElement || target instanceof HTMLInputElement;
}

// Keys into a text field (an input method's composition included), not the keys that scroll
// the page: the reader scrolling to a diagram gets it drawn.
function noteKey(event: Event): void {
  if (typesText(event.target)) lastKeyAt = performance.now();
}

if (typeof document !== "undefined") {
  const options = { capture: true, passive: true };
  document.addEventListener("keydown", noteKey, options);
  document.addEventListener("compositionupdate", noteKey, options);
  document.addEventListener("input", noteKey, options);
}

/** Resolves in a later task, after the next frame (or soon, when the page draws no frames). */
export function afterNextFrame(): Promise<void> {
  return new Promise((resolve) => {
    let settled = false;
    const go = () => {
      if (settled) return;
      settled = true;
      resolve();
    };
    requestAnimationFrame(() => setTimeout(go, 0));
    // A hidden page draws no frames.
    setTimeout(go, 100);
  });
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Resolves in a task after a frame once the keyboard has been quiet for `TYPING_PAUSE_MS`
 * (at once after the frame when nobody typed lately).
 */
export async function whenTypingPauses(): Promise<void> {
  for (;;) {
    const quietFor = performance.now() - lastKeyAt;
    if (quietFor < TYPING_PAUSE_MS) await sleep(TYPING_PAUSE_MS - quietFor);
    await afterNextFrame();
    if (performance.now() - lastKeyAt >= TYPING_PAUSE_MS) return;
  }
}
