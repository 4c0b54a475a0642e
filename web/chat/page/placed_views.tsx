// The block views as the message list places them: a user message as its bubble,
// an answer's blocks as single views and groups of tool calls.
import { BlockView, groupToolCalls, ToolGroupCard } from "../views";
import type { ToolCallBlock } from "../blocks";
import type { Block, UserBlock } from "../blocks";

export interface UserItemProps {
  block: UserBlock;
  onCopy: (text: string) => void;
  /** Given only while the rewind entry is offered for this message. */
  onRewind?: (() => void) | undefined;
  /** Given only while the failed turn of this message can be run again. */
  onRetry?: (() => void) | undefined;
}

export interface AnswerBlocksProps {
  blocks: readonly Block[];
  version: number;
  streaming: boolean;
  onToggle: () => void;
}

export function UserItemView({ block, onCopy, onRewind, onRetry }: UserItemProps) {
  return (
    <BlockView
      block={block}
      version={0}
      streaming={false}
      onCopy={(b) => onCopy(b.kind === "user" ? b.text : "")}
      {...(onRewind ? { onRewindUser: () => onRewind() } : {})}
      {...(onRetry ? { onRetryUser: () => onRetry() } : {})}
    />
  );
}

export function AnswerBlocksView({ blocks, version, streaming, onToggle }: AnswerBlocksProps) {
  const items = groupToolCalls(
    blocks,
    blocks.map((_, i) => i),
  );
  return (
    <div className="flex flex-col gap-2">
      {items.map((item) => {
        if (item.type === "group") {
          const calls = item.positions.map((p) => blocks[p]).filter((b): b is ToolCallBlock => b?.kind === "tool_call");
          return <ToolGroupCard key={`g-${item.positions[0] ?? 0}`} calls={calls} summary={item.summary} version={version} />;
        }
        const block = blocks[item.position];
        if (!block) return null;
        return <BlockView key={`b-${item.position}`} block={block} version={version} streaming={streaming} onToggle={onToggle} />;
      })}
    </div>
  );
}
