// The user's message: a right-aligned bubble with the images, the attached files and
// the text with its mentions as chips, and under it the copy and rewind actions.
import { AlertCircle, Copy, FileText, History, RotateCcw } from "lucide-react";
import type { UserBlock } from "../blocks";
import { splitMentions, type MentionRef } from "../mentions";
import { ImageThumb, imageDataUrl } from "./image_layer";

function mentionTitle(ref: MentionRef): string {
  return ref.kind === "space" ? `Space · spaceId: ${ref.spaceId}` : `文件 · id: ${ref.itemId}`;
}

function MentionChip({ mention }: { mention: MentionRef }) {
  return (
    <span
      data-testid="mention-chip"
      title={mentionTitle(mention)}
      className="mx-0.5 inline-flex items-center rounded bg-primary/15 px-1 align-baseline text-[13px] font-medium text-primary"
    >
      @{mention.name}
    </span>
  );
}

const ACTION_BUTTON =
  "inline-flex h-6 w-6 items-center justify-center rounded text-muted-foreground transition-colors hover:bg-accent hover:text-foreground";

export interface UserMessageBubbleProps {
  block: UserBlock;
  onCopy?: () => void;
  /** Present only when the message can be rewound to. */
  onRewind?: () => void;
  /** Present only when the message's failed turn can be run again. */
  onRetry?: () => void;
}

/** The mark under a message whose turn failed or never ended. */
export const TURN_FAILED_TEXT = "未能完成回答";

export function UserMessageBubble({ block, onCopy, onRewind, onRetry }: UserMessageBubbleProps) {
  const segments = splitMentions(block.text);
  return (
    <div data-testid="user-bubble" className="group flex flex-col items-end gap-1">
      <div className="max-w-[580px] rounded-2xl rounded-br-md bg-primary/10 px-4 py-2.5 text-[15px] leading-relaxed text-foreground dark:bg-primary/20">
        {block.images.length > 0 && (
          <div className="mb-2 flex flex-wrap justify-end gap-2">
            {block.images.map((image, i) => (
              <ImageThumb
                key={i}
                src={imageDataUrl(image.mediaType, image.data)}
                title={image.name || "图片"}
                className="max-h-[160px] max-w-[200px]"
              />
            ))}
          </div>
        )}
        {block.files.length > 0 && (
          <div className="mb-2 flex flex-wrap justify-end gap-1.5">
            {block.files.map((file, i) => (
              <span
                key={i}
                title={file.absPath}
                className="inline-flex max-w-[200px] items-center gap-1 rounded-md border border-border bg-background/70 px-2 py-0.5 text-xs text-foreground"
              >
                <FileText className="h-3.5 w-3.5 shrink-0 text-muted-foreground" aria-hidden="true" />
                <span className="truncate">{file.name}</span>
              </span>
            ))}
          </div>
        )}
        {segments.length > 0 && (
          <div className="whitespace-pre-wrap break-words">
            {segments.map((segment, i) =>
              segment.kind === "text" ? <span key={i}>{segment.text}</span> : <MentionChip key={i} mention={segment.ref} />,
            )}
          </div>
        )}
      </div>
      {block.failed && (
        <div data-testid="turn-failed" className="flex items-center gap-2 text-xs text-destructive">
          <span className="inline-flex items-center gap-1">
            <AlertCircle className="h-3.5 w-3.5" aria-hidden="true" />
            {TURN_FAILED_TEXT}
          </span>
          {onRetry && (
            <button
              type="button"
              onClick={onRetry}
              className="inline-flex items-center gap-1 rounded-md border border-destructive/40 px-2 py-0.5 font-medium text-destructive transition-colors hover:bg-destructive/10"
            >
              <RotateCcw className="h-3 w-3" aria-hidden="true" />
              重试
            </button>
          )}
        </div>
      )}
      {(onCopy || onRewind) && (
        <div className="flex gap-0.5 opacity-70 transition-opacity group-hover:opacity-100">
          {onCopy && (
            <button type="button" title="复制" aria-label="复制" onClick={onCopy} className={ACTION_BUTTON}>
              <Copy className="h-3.5 w-3.5" aria-hidden="true" />
            </button>
          )}
          {onRewind && (
            <button
              type="button"
              title="回到此条（还原文件 / 编辑重发）"
              aria-label="回到此条（还原文件 / 编辑重发）"
              onClick={onRewind}
              className={ACTION_BUTTON}
            >
              <History className="h-3.5 w-3.5" aria-hidden="true" />
            </button>
          )}
        </div>
      )}
    </div>
  );
}
