// The message list's items: each user block alone, each run of other blocks
// between them one assistant item.
import type { Block } from "../blocks";

export type MessageItem = { kind: "user"; position: number } | { kind: "assistant"; positions: number[] };

export function buildMessageItems(blocks: readonly Block[]): MessageItem[] {
  const items: MessageItem[] = [];
  let run: number[] | null = null;
  blocks.forEach((block, position) => {
    if (block.kind === "user") {
      run = null;
      items.push({ kind: "user", position });
    } else if (run) run.push(position);
    else {
      run = [position];
      items.push({ kind: "assistant", positions: run });
    }
  });
  return items;
}

export function messageItemKey(conversationId: string | null | undefined, item: MessageItem): string {
  const prefix = conversationId || "_";
  return item.kind === "user" ? `${prefix}:u-${item.position}` : `${prefix}:a-${item.positions[0] ?? 0}`;
}

/** Index of the last assistant item, or -1. */
export function lastAssistantIndex(items: readonly MessageItem[]): number {
  for (let i = items.length - 1; i >= 0; i--) if (items[i]?.kind === "assistant") return i;
  return -1;
}

/** The answer texts of an assistant item joined with a blank line (what its "复制" copies). */
export function answerText(blocks: readonly Block[], positions: readonly number[]): string {
  const texts: string[] = [];
  for (const p of positions) {
    const block = blocks[p];
    if (block?.kind === "text") texts.push(block.text);
  }
  return texts.join("\n\n");
}
