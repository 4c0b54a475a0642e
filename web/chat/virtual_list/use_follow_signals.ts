// The scroll-follow pair of a conversation as React state. Follow requests come with every
// streamed piece; the view takes them at most once per animation frame, a request to go to
// the end at once.
import { useCallback, useSyncExternalStore } from "react";
import { followSignals, subscribeFollowSignals, type FollowSignals } from "./follow_signals";
import { FrameCoalescer } from "./frame_coalescer";

export function useFollowSignals(conversationId: string): FollowSignals {
  const subscribe = useCallback(
    (listener: () => void) => {
      const frames = new FrameCoalescer(listener);
      let seen = followSignals(conversationId);
      const stop = subscribeFollowSignals(conversationId, () => {
        const next = followSignals(conversationId);
        const forced = next.forceTick !== seen.forceTick;
        seen = next;
        if (!forced) {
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
    },
    [conversationId],
  );
  return useSyncExternalStore(subscribe, () => followSignals(conversationId));
}
