// What the page reads off the message list's items.
import type { Block } from "../blocks";
import type { MessageItem } from "../virtual_list";

/** Index of the last answer item, or -1. */
export function lastAnswerIndex(items: readonly MessageItem[]): number {
  for (let i = items.length - 1; i >= 0; i--) if (items[i]?.kind === "answer") return i;
  return -1;
}

/** The answer texts of an item joined with a blank line (what its "复制" copies). */
export function answerText(blocks: readonly Block[]): string {
  const texts: string[] = [];
  for (const block of blocks) if (block.kind === "text") texts.push(block.text);
  return texts.join("\n\n");
}

/** The block positions of an answer item (its blocks follow each other from `index`). */
export function answerPositions(item: Extract<MessageItem, { kind: "answer" }>): number[] {
  return item.blocks.map((_, i) => item.index + i);
}
