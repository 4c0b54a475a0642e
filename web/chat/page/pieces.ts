// The parts of the chat page that other modules of the chat view draw: block
// views and tool groups, the composer with its pickers, the footer bar, the todo
// strip and the approval host. The page draws a part only once it has been placed.
import type { ComponentType, ReactNode, Ref } from "react";
import type { Attachment } from "../../engine/messages";
import type { ChatSettings } from "../../shell/models/chat_settings";
import type { TurnStats } from "../../shell/models/stream_state";
import { ApprovalHost } from "../approvals";
import type { Block, UserBlock } from "../blocks";
import { AnswerBlocksView, UserItemView } from "./placed_views";

/** What the page asks of the composer. */
export interface ComposerHandle {
  /** Replaces the content by the text (mention chips rebuilt), caret at the end. */
  setText(text: string): void;
  focus(): void;
  clear(): void;
}

export interface ComposerProps {
  ref?: Ref<ComposerHandle>;
  conversationId: string | null;
  streaming: boolean;
  stats: TurnStats | null;
  settings: ChatSettings;
  onSettingsChange: (settings: ChatSettings) => void;
  onSend: (text: string) => void;
  onCancel: () => void;
  attachments: readonly Attachment[];
  onRemoveAttachment: (absPath: string) => void;
  draggingOver: boolean;
}

export interface UserItemProps {
  block: UserBlock;
  onCopy: (text: string) => void;
  /** Given only while the rewind entry is offered for this message. */
  onRewind?: (() => void) | undefined;
}

export interface AnswerBlocksProps {
  blocks: readonly Block[];
  /** Position of the first of them in the conversation's list. */
  firstIndex: number;
  version: number;
  streaming: boolean;
  onToggle: () => void;
}

export interface PagePieces {
  UserItem: ComponentType<UserItemProps> | null;
  AnswerBlocks: ComponentType<AnswerBlocksProps> | null;
  Composer: ComponentType<ComposerProps> | null;
  /** Emptied by every send. */
  clearMentions: (() => void) | null;
  ApprovalHost: ComponentType | null;
  TodoStrip: ComponentType<{ conversationId: string }> | null;
  FooterBar: ComponentType<{ conversationId: string }> | null;
  /** Dialogs the composer opens (the mention picker). */
  ComposerDialogs: ComponentType<{ composer: ComposerHandle }> | null;
}

const pieces: PagePieces = {
  UserItem: UserItemView,
  AnswerBlocks: AnswerBlocksView,
  Composer: null,
  clearMentions: null,
  ApprovalHost,
  TodoStrip: null,
  FooterBar: null,
  ComposerDialogs: null,
};

export function pagePieces(): Readonly<PagePieces> {
  return pieces;
}

/** Places parts; returns what was placed before, for putting back. */
export function placePagePieces(next: Partial<PagePieces>): Partial<PagePieces> {
  const before: Partial<PagePieces> = {};
  for (const key of Object.keys(next) as (keyof PagePieces)[]) Object.assign(before, { [key]: pieces[key] });
  Object.assign(pieces, next);
  return before;
}

export type { ReactNode };
