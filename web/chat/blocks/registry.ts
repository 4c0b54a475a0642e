// Process-wide, in memory: one block list per conversation id, and the set of
// conversations whose turn is streaming right now.
import { createListeners } from "../../shell/listeners";
import { ChatBlocks } from "./chat_blocks";

const lists = new Map<string, ChatBlocks>();

/** The conversation's list, created empty on first request and kept for the window's life. */
export function blocksFor(conversationId: string): ChatBlocks {
  let list = lists.get(conversationId);
  if (!list) {
    list = new ChatBlocks();
    lists.set(conversationId, list);
  }
  return list;
}

let streaming: ReadonlySet<string> = new Set();
const listeners = createListeners();

/** Each change publishes a new set, so readers can compare snapshots by identity. */
export function setConversationStreaming(conversationId: string, on: boolean): void {
  if (streaming.has(conversationId) === on) return;
  const next = new Set(streaming);
  if (on) next.add(conversationId);
  else next.delete(conversationId);
  streaming = next;
  listeners.notify();
}

export function subscribeStreamingConversations(listener: () => void): () => void {
  return listeners.subscribe(listener);
}

export function streamingConversations(): ReadonlySet<string> {
  return streaming;
}
