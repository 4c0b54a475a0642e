// Per conversation, two counters through which the chat service and the chat view
// ask the message list to follow the end (`stickyTick`) or to go to the end
// (`forceTick`). Each change replaces the conversation's pair, so a reader can
// compare by identity; process-wide, in memory.

export interface FollowSignals {
  readonly stickyTick: number;
  readonly forceTick: number;
}

const NONE: FollowSignals = Object.freeze({ stickyTick: 0, forceTick: 0 });
const pairs = new Map<string, FollowSignals>();
const listeners = new Map<string, Set<() => void>>();

/** The conversation's pair; a conversation never signalled reads as both 0. */
export function followSignals(conversationId: string): FollowSignals {
  return pairs.get(conversationId) ?? NONE;
}

/** Calls `listener` on each change of that conversation's pair; returns the removal. */
export function subscribeFollowSignals(conversationId: string, listener: () => void): () => void {
  let set = listeners.get(conversationId);
  if (!set) {
    set = new Set();
    listeners.set(conversationId, set);
  }
  set.add(listener);
  return () => {
    set.delete(listener);
    if (set.size === 0 && listeners.get(conversationId) === set) listeners.delete(conversationId);
  };
}

function raise(conversationId: string, field: keyof FollowSignals): void {
  const current = followSignals(conversationId);
  pairs.set(conversationId, { ...current, [field]: current[field] + 1 });
  for (const listener of [...(listeners.get(conversationId) ?? [])]) listener();
}

/** Follow the end if the view is still there. */
export function requestFollow(conversationId: string): void {
  raise(conversationId, "stickyTick");
}

/** Go to the end, wherever the view is. */
export function requestScrollToEnd(conversationId: string): void {
  raise(conversationId, "forceTick");
}
