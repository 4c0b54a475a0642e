// The neighbours of a chat turn that other modules provide: prompt composition,
// project instructions, the attachment block, titles, file history,
// the library, tasks, memory jobs, the sidecar tools and the MCP tools. Each
// module sets its members when it loads (`setChatTurnHooks`). A member that is
// not set makes its step go on without it, as the step's failure handling says,
// and without an error in the log:
// - no composer: the model gets the chat service's own base section alone;
// - no project instructions, library, current Space or task repository: the
//   prompt context leaves them unset and mentions are sent as typed;
// - no attachment block: the attachments are stored and shown, not described;
// - no title generator: the title stays "新对话";
// - no file history: no snapshot is taken;
// - no memory user, no memory jobs, no sidecar tools, no MCP tools: nothing of them runs.
import type { Attachment, ChatMessage } from "./messages";
import type { PromptContext, SystemPromptComposer } from "./prompt_types";
import type { AiProvider } from "./stream_types";
import type { TurnTaskRepository } from "./task_types";
import type { Tool } from "./tool";
import type { McpToolEntry, McpToolSource } from "./tool_table";

/** A knowledge item as the mention block reads it. */
export interface MentionedItem {
  id: string;
  displayName: string;
  sizeBytes: number;
  indexStatus: string;
}

/** What the mention block needs of a library repository. */
export interface MentionLibrary {
  getItem(id: string): Promise<MentionedItem | null | undefined>;
  getExtractedText(id: string): Promise<string | null | undefined>;
  listItems(spaceId: string): Promise<readonly unknown[]>;
}

/** One source of system reminders, as the reminder bus joins them. */
export interface ReminderSource {
  collect(args: { conversationId: string }): Promise<{ text: string }[]>;
}

export interface ChatTurnHooks {
  /** The turn's system-prompt composer. */
  createPromptComposer?(): SystemPromptComposer;
  /** The project instructions found in the working directory, or none. */
  loadProjectInstructions?(workdir: string): Promise<PromptContext["projectMdContent"] | null | undefined>;
  /** The attachment block put in front of the text for the model. */
  buildAttachmentBlock?(attachments: readonly Attachment[], supportsVision: boolean): string;
  /** A title for a new conversation from its messages, or none. */
  generateTitle?(args: { provider: AiProvider; model: string; messages: readonly ChatMessage[] }): Promise<string | null | undefined>;
  /** Takes the file-history snapshot keyed by the new user message. */
  takeFileHistorySnapshot?(args: { conversationId: string; workdir: string; messageId: string }): Promise<void>;
  /** A library repository for the mention block. */
  createLibraryRepository?(): MentionLibrary;
  /** The Space selected in the library view, with the number of items the view holds. */
  currentSpace?(): PromptContext["currentSpace"] | null | undefined;
  /** The turn's task repository. */
  createTaskRepository?(): TurnTaskRepository;
  /** The reminder source over the turn's task repository. */
  taskReminderSource?(repo: TurnTaskRepository): ReminderSource;
  /**
   * Tells the memory store the turn's user (at every assembly); the first time a
   * user is set in the process the store also takes in that user's folder.
   */
  setMemoryUser?(userId: string): void;
  /**
   * Starts memory extraction and consolidation in the background after a turn
   * without error or cancellation. `baseIndex` is the position of the turn's
   * user message in `messages`.
   */
  startMemoryJobs?(args: { newProvider: () => AiProvider; messages: readonly ChatMessage[]; baseIndex: number }): void;
  /** The sidecar tool adapters (starting the sidecar when it is not running); empty when it cannot start. */
  getSidecarTools?(): Promise<Tool[]>;
  /** The MCP registry's tools, for the current tool list. */
  mcpToolSource?(): McpToolSource<McpToolEntry>;
}

let hooks: ChatTurnHooks = {};

/** Lays the given members over the installed ones (a member given as undefined is removed). */
export function setChatTurnHooks(members: ChatTurnHooks): void {
  hooks = { ...hooks, ...members };
}

export function chatTurnHooks(): Readonly<ChatTurnHooks> {
  return hooks;
}

/** Removes every member (tests). */
export function resetChatTurnHooks(): void {
  hooks = {};
}
