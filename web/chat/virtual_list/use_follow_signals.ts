// The scroll-follow pair of a conversation as React state. Follow requests come with every
// streamed piece; the view takes them at most once per animation frame, a request to go to
// the end at once.
import { useCallback, useSyncExternalStore } from "react";
import { followSignals, subscribeFollowSignals, type FollowSignals } from "./follow_signals";
import { subscribeFolded } from "./frame_coalescer";

export function useFollowSignals(conversationId: string): FollowSignals {
  const subscribe = useCallback(
    (listener: () => void) => {
      let seen = followSignals(conversationId);
      return subscribeFolded(
        (onChange) => subscribeFollowSignals(conversationId, onChange),
        listener,
        () => {
          const next = followSignals(conversationId);
          const forced = next.forceTick !== seen.forceTick;
          seen = next;
          return !forced;
        },
      );
    },
    [conversationId],
  );
  return useSyncExternalStore(subscribe, () => followSignals(conversationId));
}
