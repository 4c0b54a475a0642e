// Requests from a running turn to the message list of its conversation: jump to
// the bottom when a message is sent, stay at the bottom (if it is there) while
// the answer streams. The message list subscribes; without one nothing happens.
import { createListeners } from "../shell/listeners";

export type ScrollRequest = "bottom" | "follow";

let last: { conversationId: string; request: ScrollRequest } | null = null;
const listeners = createListeners();

export function requestScroll(conversationId: string, request: ScrollRequest): void {
  last = { conversationId, request };
  listeners.notify();
}

/** The latest request, for the subscriber that was just told. */
export function lastScrollRequest(): { conversationId: string; request: ScrollRequest } | null {
  return last;
}

export const subscribeScrollRequests = listeners.subscribe;
