// The conversation's messages in the virtual list, with the action rows and output
// files under the answers and the jump strip over the list.
import { Copy, GitBranch } from "lucide-react";
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type Ref } from "react";
import type { Block } from "../blocks";
import {
  buildMessageItems,
  JumpStrip,
  jumpEntriesOf,
  VirtualList,
  type MessageItem,
  type RenderAnomaly,
  type VirtualListApi,
} from "../virtual_list";
import type { PreviewImage } from "./image_preview_dialog";
import { answerText, lastAnswerIndex } from "./message_items";
import { outputFilesOf } from "./output_files";
import { OutputFiles } from "./output_files_view";
import { AnswerBlocksView, UserItemView } from "./placed_views";

export interface MessageListProps {
  conversationId: string;
  blocks: readonly Block[];
  blocksVersion: number;
  streaming: boolean;
  scrollRef: Ref<HTMLDivElement>;
  scrollEl: HTMLElement | null;
  onScroll: () => void;
  onWheel: (deltaY: number) => void;
  onContentResize: () => void;
  /** A jump entry was chosen: following stops. */
  onJump: () => void;
  onCopy: (text: string) => void;
  onBranch: () => void;
  /** Absent while the rewind entry is not available. */
  onRewind?: ((messageId: string) => void) | undefined;
  /** Runs the failed turn of the last user message again. */
  onRetry?: ((messageId: string) => void) | undefined;
  onToggle: () => void;
  onPreview: (image: PreviewImage) => void;
  /** The list is drawn at its end when it appears (the conversation was left there). */
  startAtEnd: boolean;
}

/** A wheel event's vertical movement in pixels (lines counted low, so that it never overshoots). */
function wheelPixels(event: { deltaY: number; deltaMode: number; currentTarget: { clientHeight: number } }): number {
  if (event.deltaMode === 1) return event.deltaY * 16;
  if (event.deltaMode === 2) return event.deltaY * event.currentTarget.clientHeight;
  return event.deltaY;
}

const itemKeyOf = (item: MessageItem) => item.key;

function logAnomaly({ key, index, itemCount }: RenderAnomaly): void {
  console.warn(`[VirtualList] WIP item DOM missing after 200ms — key=${key} idx=${index} count=${itemCount}`);
}

function ActionButton({ label, icon: Icon, onClick }: { label: string; icon: typeof Copy; onClick: () => void }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      onClick={onClick}
      className="rounded p-1 text-muted-foreground transition-colors hover:bg-accent hover:text-foreground"
    >
      <Icon className="h-3.5 w-3.5" aria-hidden="true" />
    </button>
  );
}

export function MessageList(props: MessageListProps) {
  const { conversationId, blocks, blocksVersion, streaming, scrollEl } = props;
  // A window that draws classic scroll bars draws the list's beside its content (the stable
  // gutter keeps its place, so its width is measured once): the jump strip stands left of it,
  // so that the bar shows whole and can be dragged along its whole height.
  const [barWidth, setBarWidth] = useState(0);
  useLayoutEffect(() => {
    if (scrollEl) setBarWidth(scrollEl.offsetWidth - scrollEl.clientWidth);
  }, [scrollEl]);
  // Blocks change in place; the version says when.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const items = useMemo(() => buildMessageItems(blocks, conversationId), [blocks, blocksVersion, conversationId]);
  const entries = useMemo(() => jumpEntriesOf(items), [items]);
  const lastAnswer = lastAnswerIndex(items);
  // Only the last message's turn can be run again: a later turn builds on what came before.
  let lastUserId: string | undefined;
  for (const item of items) if (item.kind === "user") lastUserId = item.block.messageId;
  const apiRef = useRef<VirtualListApi | null>(null);
  const [activeKey, setActiveKey] = useState<string | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const jump = useCallback((key: string) => {
    latest.current.onJump();
    apiRef.current?.scrollToKey(key);
  }, []);

  const renderItem = useCallback(
    (item: MessageItem, index: number) => {
      const p = latest.current;
      if (item.kind === "user") {
        const messageId = item.block.messageId;
        const rewind = p.onRewind && messageId && !streaming ? () => p.onRewind?.(messageId) : undefined;
        const canRetry = p.onRetry && messageId && item.block.failed && messageId === lastUserId && !streaming;
        const retry = canRetry ? () => p.onRetry?.(messageId) : undefined;
        return (
          <div data-message-item="user" className="mx-auto w-full max-w-[870px] py-2">
            <UserItemView block={item.block} onCopy={p.onCopy} onRewind={rewind} onRetry={retry} />
          </div>
        );
      }
      const last = item.blocks.at(-1);
      const complete = last?.isComplete ?? false;
      const text = answerText(item.blocks);
      const showActions = complete && !streaming && text !== "";
      const isLast = index === lastAnswer;
      const showOutputs = complete && (!isLast || !streaming);
      return (
        <div data-message-item="answer" className="mx-auto w-full max-w-[870px] py-2">
          <AnswerBlocksView blocks={item.blocks} version={blocksVersion} streaming={streaming} onToggle={p.onToggle} />
          {showActions && (
            <div className="mt-1 flex items-center gap-1" data-testid="answer-actions">
              <ActionButton label="复制" icon={Copy} onClick={() => p.onCopy(text)} />
              {isLast && <ActionButton label="从此分支(复制当前对话到新会话)" icon={GitBranch} onClick={p.onBranch} />}
            </div>
          )}
          {showOutputs && <OutputFiles conversationId={conversationId} files={outputFilesOf(item.blocks)} onPreview={p.onPreview} />}
        </div>
      );
    },
    // Drawn again whenever the blocks change (version) or a turn starts or ends.
    [blocksVersion, streaming, lastAnswer, lastUserId, conversationId],
  );

  return (
    <div className="relative min-h-0 flex-1">
      <div
        ref={props.scrollRef}
        data-testid="message-scroll"
        onScroll={props.onScroll}
        onWheel={(event) => props.onWheel(wheelPixels(event))}
        className="h-full overflow-y-auto [scrollbar-gutter:stable]"
      >
        {items.length === 0 ? (
          <div className="flex h-full items-center justify-center text-sm text-muted-foreground">开始一段对话。</div>
        ) : (
          <div className="mx-auto w-full max-w-[880px] px-4">
            <VirtualList
              items={items}
              itemKey={itemKeyOf}
              itemMinSize={60}
              itemEstimatedSize={140}
              paddingTop={16}
              paddingBottom={16}
              scrollEl={scrollEl}
              renderItem={renderItem}
              onContentResize={props.onContentResize}
              onRenderAnomaly={logAnomaly}
              apiRef={apiRef}
              onActiveItemChange={setActiveKey}
              startAtEnd={props.startAtEnd}
            />
          </div>
        )}
      </div>
      <JumpStrip
        entries={entries}
        activeKey={activeKey}
        onJump={jump}
        barWidth={barWidth}
      />
    </div>
  );
}
