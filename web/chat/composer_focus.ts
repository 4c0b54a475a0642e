// A request to put the focus into the composer once the chat view shows (the new-conversation
// shortcut): the view may not be on the page yet when it is asked for, so it is kept until taken.
const listeners = new Set<() => void>();
let pending = false;

export function requestComposerFocus(): void {
  pending = true;
  for (const listener of [...listeners]) listener();
}

/** Whether a request is waiting; taking it clears it. */
export function takeComposerFocusRequest(): boolean {
  const was = pending;
  pending = false;
  return was;
}

export function onComposerFocusRequest(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}
