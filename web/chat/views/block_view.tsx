// One block of the message list, drawn by kind. Complete blocks that cannot change are
// not drawn again on a version bump; the page's callbacks are read through a ref, so a
// new callback never forces a redraw and a skipped redraw never keeps a stale one.
import { memo, useCallback, useRef } from "react";
import type { Block } from "../blocks";
import { ErrorBlockView, NoticeBlockView, TextBlockView, ThinkingBlockView } from "./text_views";
import { ToolCallCard } from "./tool_call_card";
import { UserMessageBubble } from "./user_bubble";

export interface BlockViewProps {
  block: Block;
  /** The conversation's blocks version. */
  version: number;
  /** After a thinking block was folded or unfolded. */
  onToggle?: () => void;
  /** Whether the page streams a turn right now. */
  streaming: boolean;
  /** Copy a user message's text. */
  onCopy?: (block: Block) => void;
  /** Open the rewind dialog for a user message. */
  onRewindUser?: (messageId: string) => void;
  /** Run the failed turn of a user message again. */
  onRetryUser?: (messageId: string) => void;
}

interface InnerProps {
  block: Block;
  version: number;
  streaming: boolean;
  canCopy: boolean;
  canRewind: boolean;
  canRetry: boolean;
  toggle: () => void;
  copy: () => void;
  rewind: () => void;
  retry: () => void;
}

function BlockSwitch({ block, version, streaming, canCopy, canRewind, canRetry, toggle, copy, rewind, retry }: InnerProps) {
  switch (block.kind) {
    case "user":
      return (
        <UserMessageBubble
          block={block}
          onCopy={canCopy ? copy : undefined}
          onRewind={canRewind ? rewind : undefined}
          onRetry={canRetry ? retry : undefined}
        />
      );
    case "text":
      return <TextBlockView block={block} streaming={streaming} />;
    case "thinking":
      return <ThinkingBlockView block={block} onToggle={toggle} />;
    case "tool_call":
      return <ToolCallCard call={block} version={version} />;
    case "error":
      return <ErrorBlockView block={block} />;
    case "notice":
      return <NoticeBlockView block={block} />;
  }
}

/** The redraw rule: true when the view may keep what it drew. */
export function sameBlockDrawing(prev: InnerProps, next: InnerProps): boolean {
  if (prev.block !== next.block || prev.streaming !== next.streaming) return false;
  if (prev.canCopy !== next.canCopy || prev.canRewind !== next.canRewind || prev.canRetry !== next.canRetry) return false;
  if (prev.version === next.version) return true;
  if (!next.block.isComplete) return false;
  return next.block.kind !== "thinking" && next.block.kind !== "tool_call";
}

const MemoBlock = memo(BlockSwitch, sameBlockDrawing);

export function BlockView({ block, version, onToggle, streaming, onCopy, onRewindUser, onRetryUser }: BlockViewProps) {
  const latest = useRef({ onToggle, onCopy, onRewindUser, onRetryUser });
  latest.current = { onToggle, onCopy, onRewindUser, onRetryUser };
  const toggle = useCallback(() => latest.current.onToggle?.(), []);
  const copy = useCallback(() => latest.current.onCopy?.(block), [block]);
  const messageId = block.kind === "user" ? block.messageId : undefined;
  const rewind = useCallback(() => {
    if (messageId !== undefined) latest.current.onRewindUser?.(messageId);
  }, [messageId]);
  const retry = useCallback(() => {
    if (messageId !== undefined) latest.current.onRetryUser?.(messageId);
  }, [messageId]);
  const canRewind = onRewindUser !== undefined && messageId !== undefined && !streaming;
  const canRetry = onRetryUser !== undefined && messageId !== undefined && !streaming;
  return (
    <MemoBlock
      block={block}
      version={version}
      streaming={streaming}
      canCopy={onCopy !== undefined}
      canRewind={canRewind}
      canRetry={canRetry}
      toggle={toggle}
      copy={copy}
      rewind={rewind}
      retry={retry}
    />
  );
}
