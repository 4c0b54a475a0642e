// The items of the chat page's message list (each user message, and each group of
// answer blocks between two user messages), their keys, and the jump entries of
// the navigation strip (one per user message).
import type { Block, UserBlock } from "../blocks";

export const PREVIEW_CHARS = 40;

/** The list's key prefix of a conversation ("_" without one). */
function scope(conversationId: string | null | undefined): string {
  return conversationId ? conversationId : "_";
}

export function userItemKey(conversationId: string | null | undefined, blockIndex: number): string {
  return `${scope(conversationId)}:u-${blockIndex}`;
}

export function answerItemKey(conversationId: string | null | undefined, firstBlockIndex: number): string {
  return `${scope(conversationId)}:a-${firstBlockIndex}`;
}

export type MessageItem =
  | { kind: "user"; key: string; index: number; block: UserBlock }
  | { kind: "answer"; key: string; index: number; blocks: Block[] };

/** The message list's items: every user block alone, the blocks between them as one answer group. */
export function buildMessageItems(blocks: readonly Block[], conversationId: string | null | undefined): MessageItem[] {
  const items: MessageItem[] = [];
  let group: Extract<MessageItem, { kind: "answer" }> | null = null;
  blocks.forEach((block, index) => {
    if (block.kind === "user") {
      group = null;
      items.push({ kind: "user", key: userItemKey(conversationId, index), index, block });
    } else if (group) {
      group.blocks.push(block);
    } else {
      group = { kind: "answer", key: answerItemKey(conversationId, index), index, blocks: [block] };
      items.push(group);
    }
  });
  return items;
}

export interface JumpEntry {
  key: string;
  preview: string;
  /** The user message's key, then the key of the answer group after it, if any. */
  coversKeys: string[];
}

export function previewOf(text: string): string {
  const trimmed = text.trim();
  return trimmed.length > PREVIEW_CHARS ? `${trimmed.slice(0, PREVIEW_CHARS)}…` : trimmed;
}

/** One entry per user message; answer blocks before the first user message belong to none. */
export function buildJumpEntries(blocks: readonly Block[], conversationId: string | null | undefined): JumpEntry[] {
  return jumpEntriesOf(buildMessageItems(blocks, conversationId));
}

/** The jump entries of the list's items (`buildMessageItems`). */
export function jumpEntriesOf(items: readonly MessageItem[]): JumpEntry[] {
  const entries: JumpEntry[] = [];
  for (const item of items) {
    if (item.kind === "user") entries.push({ key: item.key, preview: previewOf(item.block.text), coversKeys: [item.key] });
    else entries.at(-1)?.coversKeys.push(item.key);
  }
  return entries;
}
