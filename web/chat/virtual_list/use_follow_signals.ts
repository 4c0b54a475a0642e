// The scroll-follow pair of a conversation as React state.
import { useCallback, useSyncExternalStore } from "react";
import { followSignals, subscribeFollowSignals, type FollowSignals } from "./follow_signals";

export function useFollowSignals(conversationId: string): FollowSignals {
  const subscribe = useCallback((listener: () => void) => subscribeFollowSignals(conversationId, listener), [conversationId]);
  return useSyncExternalStore(subscribe, () => followSignals(conversationId));
}
