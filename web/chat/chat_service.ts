// One chat turn: the user's message is stored, a fresh engine is assembled
// around the shared services, the answer streams into the conversation's blocks
// and live statistics, every message the engine produces is stored the moment it
// exists, and the post-turn jobs run (timestamps, citations, the title of a new
// conversation, memory jobs).
import { and, eq } from "drizzle-orm";
import { newModelProvider } from "../engine/assembly";
import { setCurrentCitationStore } from "../engine/citations";
import { createConversation, type Conversation } from "../engine/conversation";
import { conversationDb } from "../engine/conversation_db";
import type { QueryEngine } from "../engine/engine";
import type { EngineEvent } from "../engine/engine_events";
import { newChatMessageId } from "../engine/ids";
import type { Attachment, ChatMessage, ContentBlock, ImageBlock, TurnStatus } from "../engine/messages";
import type { PromptContext } from "../engine/prompt_types";
import { errorMessage } from "../shell/api/errors";
import { chatTurnHooks } from "../engine/turn_hooks";
import { conversations } from "../shell/db/schema";
import type { ChatSettings } from "../shell/models/chat_settings";
import {
  addStreamedChars,
  bumpBlocksVersion,
  getStreamState,
  holdStreamState,
  patchStreamState,
  registerTurnController,
  releaseTurnController,
  resetStreamedChars,
  setTurnStart,
  type TurnStats,
} from "../shell/models/stream_state";
import { inNextTask } from "../shell/next_task";
import { blocksFor, setConversationStreaming, type UserImage } from "./blocks";
import { AnswerDraft } from "./answer_draft";
import { persistCitationStore } from "./citation_persistence";
import { DEFAULT_CONVERSATION_TITLE } from "./conversation_store";
import { mentionsToPlainText, type MentionRef } from "./mentions";
import {
  isImageAttachment,
  modelMessage,
  readTurnImages,
  startIndependentSteps,
  TurnStop,
  turnPromptContext,
  type StartedSteps,
} from "./turn_preparation";
import {
  draftStore,
  markUserMessage,
  restartFromUserMessage,
  rowToMessage,
  storeEngineMessage,
  storeUserMessage,
  type MessageRow,
} from "./turn_rows";
import { requestFollow, requestScrollToEnd } from "./virtual_list/follow_signals";
import "./assembly";

export { imageMediaType, isImageAttachment } from "./turn_preparation";
export { rowToMessage, type MessageRow } from "./turn_rows";

/** The last system section of every chat turn (the backend also knows a main turn by it). */
export const CHAT_BASE_SECTION =
  "你是 AI 助手,既能帮普通用户处理日常工作,也能给程序员提供代码与工程支持。回答简洁,用中文,涉及代码或公式时正确格式化。";

/** The model of memory extraction. */
export const MEMORY_EXTRACTION_MODEL = "deepseek-v4-flash";

export const EMPTY_CONVERSATION_ID_TEXT = "conversationId 不能为空";

/** The failure of a turn whose last model answer had no text and no tool call (nothing, or reasoning only). */
export const EMPTY_ANSWER_TEXT = "模型没有返回任何内容";

/** Stop reasons that are no answer of the model: the turn already tells how it ended. */
const ENDS_WITHOUT_ANSWER: ReadonlySet<string> = new Set(["cancelled", "error", "timeout", "max_turns"]);

export interface ChatTurnRequest {
  conversationId: string;
  /** As typed (mention tokens included), already trimmed. */
  text: string;
  mentions: readonly MentionRef[];
  attachments: readonly Attachment[];
  settings: ChatSettings;
  onTurnDone?: () => void | Promise<void>;
  /**
   * The stored user message of a turn that failed, run again: it is not stored a
   * second time, whatever the failed turn stored after it goes, and the turn's
   * history is the rows before it. Its images come from the stored row.
   */
  retryOf?: MessageRow;
}

function isTimeout(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: unknown }).name === "TimeoutError";
}

function isAbort(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: unknown }).name === "AbortError";
}

/** Where this turn's user message stands in the engine's list (which a compaction may have shortened), or -1. */
function turnMessageIndex(list: readonly ChatMessage[], userMessage: string | ContentBlock[]): number {
  const wanted = typeof userMessage === "string" ? userMessage : JSON.stringify(userMessage);
  for (let i = list.length - 1; i >= 0; i--) {
    const m = list[i]!;
    if (m.role !== "user") continue;
    if (m.content === userMessage) return i;
    if (typeof m.content === typeof userMessage && (typeof m.content === "string" ? m.content : JSON.stringify(m.content)) === wanted) {
      return i;
    }
  }
  return -1;
}

/**
 * The messages a title is made from: the user's own words, without the file and
 * library blocks this turn put in front of them, and mentions as "@name".
 */
function titleMessages(list: readonly ChatMessage[], turnIndex: number, typed: string): ChatMessage[] {
  return list.map((m, i) => {
    if (m.role !== "user") return m;
    if (i === turnIndex) return { ...m, content: mentionsToPlainText(typed) };
    return typeof m.content === "string" ? { ...m, content: mentionsToPlainText(m.content) } : m;
  });
}

function patchStats(conversationId: string, fields: Partial<TurnStats>): void {
  const stats = getStreamState(conversationId).stats ?? { chars: 0 };
  patchStreamState(conversationId, { stats: { ...stats, ...fields } });
}

// The latest turn of each conversation: only it may end the conversation's
// sending and streaming state, so an older turn that a second send aborted does
// not clear the state of the turn that replaced it.
const latestTurns = new Map<string, ChatTurn>();

// Per conversation, when the running turn has stored the last of its messages. A
// turn that a second send stops still stores the answer it had so far; the second
// turn stores its own message only after that, so the rows keep the order in
// which things were said.
const turnsWriting = new Map<string, Promise<void>>();

/** Runs one turn of the conversation (the work of `send`). Never throws for a failed turn; the error lands in the stream state. */
export async function runChatTurn(request: ChatTurnRequest): Promise<void> {
  if (!request.conversationId) throw new Error(EMPTY_CONVERSATION_ID_TEXT);
  if (request.text.trim() === "") return;
  const turn = new ChatTurn(request);
  try {
    await turn.run();
  } finally {
    turn.release();
  }
}

/** The engine's run of a prepared turn. */
interface PreparedTurn {
  queryEngine: QueryEngine;
  conversation: Conversation;
  userMessage: string | ContentBlock[];
  promptContext: PromptContext;
  sections: string[];
}

class ChatTurn {
  readonly #id: string;
  readonly #request: ChatTurnRequest;
  readonly #hooks = chatTurnHooks();
  readonly #controller = new AbortController();
  readonly #stop = new TurnStop(this.#controller.signal);
  readonly #blocks: ReturnType<typeof blocksFor>;
  /** The answer as it streams, kept in the database until its finished message replaces it. */
  readonly #draft: AnswerDraft;
  readonly #earlierWriting: Promise<void> | undefined;
  readonly #writing: Promise<void>;
  #doneWriting!: () => void;

  #started: number | null = null;
  /** Shows the engine's run as started (see `#runEngine`); null once shown or dropped. */
  #showRunning: ((mark: boolean) => void) | null = null;
  #errorMessage: string | null = null;
  #failedByTimeout = false;
  #produced = 0;
  /** Whether the model's latest answer (since the last tool result) brought text or a tool call. */
  #answered = false;
  #conversation: Conversation | null = null;
  #userMessageId: string | null = null;
  #userStored = false;
  /** The write of the user's message once started; it never rejects. */
  #userWrite: Promise<void> | null = null;
  /** The conversation's opening once started; it never rejects. */
  #opening: Promise<void> | null = null;
  #userMessage: string | ContentBlock[] | null = null;

  /** The stop counts from the send on: the turn's controller is registered before anything is prepared. */
  constructor(request: ChatTurnRequest) {
    const id = request.conversationId;
    this.#id = id;
    this.#request = request;
    latestTurns.set(id, this);
    patchStreamState(id, { error: null, isSending: true });
    requestScrollToEnd(id);
    registerTurnController(id, this.#controller);
    this.#earlierWriting = turnsWriting.get(id);
    this.#writing = new Promise<void>((resolve) => (this.#doneWriting = resolve));
    turnsWriting.set(id, this.#writing);
    this.#blocks = blocksFor(id);
    this.#draft = new AnswerDraft(draftStore(id));
  }

  get #signal(): AbortSignal {
    return this.#controller.signal;
  }

  #isLatest(): boolean {
    return latestTurns.get(this.#id) === this;
  }

  async run(): Promise<void> {
    try {
      await this.#runEngine(await this.#prepare());
    } catch (err) {
      await this.#endEarly(err);
    }
    // An answer that got no finished message (an error cut it off) stays as far as it came.
    await this.#flushDraft();
    this.#doneWriting();
    try {
      await this.#afterTurn();
    } catch (err) {
      console.error("[chat] 回合收尾失败:", err);
    }
  }

  /** Ends the turn's hold on the conversation's state. */
  release(): void {
    const id = this.#id;
    this.#dropRunningLater();
    this.#doneWriting();
    if (turnsWriting.get(id) === this.#writing) turnsWriting.delete(id);
    if (this.#isLatest()) {
      patchStreamState(id, { isSending: false, streaming: false });
      setConversationStreaming(id, false);
      latestTurns.delete(id);
    }
    releaseTurnController(id, this.#controller);
  }

  /** The user's message shown and stored, the conversation opened, the engine assembled and its input made. */
  async #prepare(): Promise<PreparedTurn> {
    const request = this.#request;
    const steps = startIndependentSteps(request, this.#hooks, this.#stop);
    // Without images to read, the message is shown and its write begun in the send's own task:
    // the page draws it once, with the rest of the send's state.
    const read = readTurnImages(request);
    const { images, imageBlocks } = read instanceof Promise ? await read : read;
    const sentAt = Date.now();
    const messageId = this.#showUserMessage(images);
    // The message is stored while the rest is prepared; the model is asked only once it is.
    const stored = this.#storeUserMessage(messageId, imageBlocks, sentAt);
    this.#userWrite = stored.then(
      () => undefined,
      () => undefined,
    );
    // The conversation and its citations are opened beside the prompt's preparation, which needs neither.
    const opened = this.#openConversation(steps, stored);
    this.#opening = opened.then(
      () => undefined,
      () => undefined,
    );
    const { queryEngine, promptComposer, taskRepo, titleKnown } = await this.#stop.step(steps.assembly);
    const workdir = await this.#stop.step(steps.workdir);
    const promptContext = await turnPromptContext(request, this.#hooks, this.#stop, steps, { workdir, messageId, taskRepo });
    const sections = [...(await this.#stop.step(Promise.resolve(promptComposer.compose(promptContext)))), CHAT_BASE_SECTION];
    const userMessage = await modelMessage(request, this.#hooks, this.#stop, steps, imageBlocks);
    this.#userMessage = userMessage;
    const conversation = await opened;
    await stored;
    await this.#stop.step(titleKnown);
    this.#stop.throwIfStopped();
    return { queryEngine, conversation, userMessage, promptContext, sections };
  }

  /** The user's message in the conversation's blocks; answers its id. */
  #showUserMessage(images: UserImage[]): string {
    const { text, retryOf } = this.#request;
    const fileAttachments = this.#request.attachments.filter((a) => !isImageAttachment(a));
    const messageId = retryOf ? retryOf.id : newChatMessageId();
    this.#userMessageId = messageId;
    if (retryOf) this.#blocks.resumeFromUserMessage(text, retryOf.id, images, fileAttachments);
    else this.#blocks.addUserMessage(text, messageId, images, fileAttachments);
    bumpBlocksVersion(this.#id);
    return messageId;
  }

  /**
   * The user's message stored (or a message run again restarted) once the turn
   * before has stored its own; answers the rows before it, the turn's history. A
   * stop does not cut the write short: the message is kept.
   */
  async #storeUserMessage(messageId: string, imageBlocks: readonly ImageBlock[], sentAt: number): Promise<MessageRow[]> {
    const { text, retryOf } = this.#request;
    if (this.#earlierWriting) await this.#earlierWriting;
    let history: MessageRow[];
    if (retryOf) {
      history = await restartFromUserMessage(this.#id, retryOf, sentAt);
    } else {
      const fileAttachments = this.#request.attachments.filter((a) => !isImageAttachment(a));
      history = await storeUserMessage(this.#id, { id: messageId, text, imageBlocks, fileAttachments, sentAt });
    }
    this.#userStored = true;
    this.#stop.throwIfStopped();
    return history;
  }

  /** The conversation of the engine: the history as stored before the turn's message, with its citations. */
  async #openConversation(steps: StartedSteps, stored: Promise<MessageRow[]>): Promise<Conversation> {
    const citationStore = await this.#stop.step(steps.citationStore);
    const history = await this.#stop.step(stored);
    const conversation = createConversation({ id: this.#id, messages: history.map(rowToMessage), citationStore });
    this.#conversation = conversation;
    setCurrentCitationStore(this.#id, citationStore);
    return conversation;
  }

  /** Streams the engine's run into the blocks, the draft and the statistics. */
  async #runEngine(turn: PreparedTurn): Promise<void> {
    const id = this.#id;
    const { settings } = this.#request;
    resetStreamedChars(id);
    // The run is drawn once the model request has left (in this task's microtasks) and while
    // the model reads it, not before the request is even built: the request would wait for the draw.
    const release = holdStreamState();
    patchStreamState(id, { streaming: true, stats: { chars: 0 } });
    this.#showRunning = (mark) => {
      this.#showRunning = null;
      if (mark) setConversationStreaming(id, true);
      release();
    };
    inNextTask(() => this.#showRunning?.(true));
    const started = performance.now();
    this.#started = started;
    setTurnStart(id, started);

    const events = turn.queryEngine.submitMessage({
      userMessage: turn.userMessage,
      conversation: turn.conversation,
      promptContext: turn.promptContext,
      modelId: settings.model,
      reasoningEffort: settings.reasoningEffort,
      signal: this.#signal,
      systemSectionsOverride: turn.sections,
      onMessagePersist: (message) => this.#storeProduced(message),
    });
    for await (const event of events) this.#showEvent(event, started);
  }

  /** The turn has ended: a run not shown yet is told as it stands, without its running mark. */
  #dropRunningLater(): void {
    this.#showRunning?.(false);
  }

  async #storeProduced(message: ChatMessage): Promise<void> {
    this.#produced += 1;
    if (message.role === "assistant") await this.#draft.settle(message);
    else await storeEngineMessage(this.#id, message);
  }

  #showEvent(event: EngineEvent, started: number): void {
    if (event.type === "text_delta") this.#draft.appendText(event.text);
    else if (event.type === "thinking_delta") this.#draft.appendReasoning(event.text);
    this.#noteAnswer(event);
    const changed = this.#blocks.consume(event);
    if (changed) bumpBlocksVersion(this.#id);
    const error = applyEvent(this.#id, event, started);
    if (error !== null) this.#errorMessage = error;
    if (changed) this.#showRunning?.(true);
  }

  /**
   * A model that ends its answer without text or a tool call has answered nothing the user
   * can read: the turn fails with that notice (and 重试), instead of ending on an empty row.
   */
  #noteAnswer(event: EngineEvent): void {
    if (event.type === "text_delta" && event.text.trim() !== "") this.#answered = true;
    else if (event.type === "tool_use_start") this.#answered = true;
    else if (event.type === "tool_result_done") this.#answered = false;
    else if (event.type === "message_stop" && !this.#answered && !ENDS_WITHOUT_ANSWER.has(event.stopReason))
      this.#errorMessage ??= EMPTY_ANSWER_TEXT;
  }

  /** A turn that a stop, a timeout or an error ended. The answer so far is stored before a turn that waits for this one writes. */
  async #endEarly(err: unknown): Promise<void> {
    const id = this.#id;
    // The user's message is kept whatever ended the turn, and before a turn that waits for this one writes.
    await this.#userWrite;
    await this.#flushDraft();
    this.#doneWriting();
    if (!(isTimeout(err) || this.#signal.aborted || isAbort(err))) {
      this.#errorMessage = errorMessage(err);
      return;
    }
    this.#failedByTimeout = isTimeout(err);
    const reason = this.#failedByTimeout ? "timeout" : "cancelled";
    if (this.#started === null) {
      // Stopped while the turn was prepared: it ends as a stop, with its notice.
      this.#blocks.consume({ type: "message_stop", stopReason: reason });
      bumpBlocksVersion(id);
      patchStats(id, { stopReason: reason });
    } else {
      patchStats(id, { stopReason: getStreamState(id).stats?.stopReason ?? reason });
    }
  }

  async #flushDraft(): Promise<void> {
    await this.#draft.flush().catch((err: unknown) => console.warn("[chat] 回答草稿保存失败:", err));
  }

  /** How the turn ended, as its user message is marked: failed, stopped, or (null) well. */
  #outcome(): TurnStatus | null {
    if (this.#errorMessage !== null || this.#failedByTimeout) return "failed";
    return this.#signal.aborted ? "stopped" : null;
  }

  /** The post-turn jobs, in order. */
  async #afterTurn(): Promise<void> {
    const db = conversationDb();
    await this.#markUserMessage();
    if (this.#produced > 0) {
      await db
        .update(conversations)
        .set({ updatedAt: Date.now() })
        .where(eq(conversations.id, this.#id))
        .catch((err: unknown) => console.warn("[chat] updated_at 更新失败:", err));
    }
    await this.#opening;
    if (this.#conversation) await persistCitationStore(this.#id, this.#conversation.citationStore);
    const isNew = await this.#hasDefaultTitle(db);
    this.#publishEnd();
    await this.#request.onTurnDone?.();

    const messagesNow = this.#conversation?.messages ?? [];
    const turnIndex = this.#userMessage === null ? -1 : turnMessageIndex(messagesNow, this.#userMessage);
    if (isNew) this.#startTitle(db, titleMessages(messagesNow, turnIndex, this.#request.text));
    if (this.#errorMessage === null && !this.#signal.aborted) this.#startMemoryJobs(messagesNow, turnIndex);
  }

  async #markUserMessage(): Promise<void> {
    const messageId = this.#userMessageId;
    if (!this.#userStored || messageId === null) return;
    const ended = this.#outcome();
    await markUserMessage(this.#id, messageId, ended).catch((err: unknown) => console.warn("[chat] 消息状态更新失败:", err));
    if (this.#blocks.markUserFailed(messageId, ended === "failed")) bumpBlocksVersion(this.#id);
  }

  async #hasDefaultTitle(db: ReturnType<typeof conversationDb>): Promise<boolean> {
    const titleRow = await db
      .select({ title: conversations.title })
      .from(conversations)
      .where(eq(conversations.id, this.#id))
      .get()
      .catch(() => undefined);
    return titleRow?.title === DEFAULT_CONVERSATION_TITLE;
  }

  /** The turn's end in the stream state, when no later turn has taken the conversation over. */
  #publishEnd(): void {
    this.#dropRunningLater();
    if (!this.#isLatest()) return;
    const id = this.#id;
    if (this.#started !== null) patchStats(id, { totalMs: Math.round(performance.now() - this.#started) });
    if (this.#errorMessage !== null) patchStreamState(id, { error: this.#errorMessage });
    patchStreamState(id, { isSending: false, streaming: false });
    setConversationStreaming(id, false);
  }

  /** Names a new conversation in the background; only over the default title, so a name the user gave meanwhile stays. */
  #startTitle(db: ReturnType<typeof conversationDb>, messages: ChatMessage[]): void {
    const hooks = this.#hooks;
    if (!hooks.generateTitle) return;
    const id = this.#id;
    void hooks
      .generateTitle({ provider: newModelProvider(), model: this.#request.settings.model, messages })
      .then(async (title) => {
        if (!title) return;
        await db
          .update(conversations)
          .set({ title })
          .where(and(eq(conversations.id, id), eq(conversations.title, DEFAULT_CONVERSATION_TITLE)));
        await this.#request.onTurnDone?.();
      })
      .catch((err: unknown) => console.warn("[chat] title 生成失败:", err));
  }

  /**
   * The memory jobs of a clean turn. The turn's messages start at its user message
   * in the list handed over, which a compaction during the turn may have shortened.
   */
  #startMemoryJobs(messages: readonly ChatMessage[], turnIndex: number): void {
    const hooks = this.#hooks;
    if (!hooks.startMemoryJobs) return;
    try {
      hooks.startMemoryJobs({ newProvider: newModelProvider, messages, baseIndex: Math.max(0, turnIndex) });
    } catch (err) {
      console.warn("[chat] memory 任务启动失败:", err);
    }
  }
}

/** The statistics of one event; answers the error text of a stream error, else null. */
function applyEvent(id: string, event: EngineEvent, started: number): string | null {
  switch (event.type) {
    case "text_delta": {
      const chars = addStreamedChars(id, event.text.length);
      const stats = getStreamState(id).stats;
      patchStats(id, stats?.ttftMs === undefined ? { chars, ttftMs: Math.round(performance.now() - started) } : { chars });
      requestFollow(id);
      return null;
    }
    case "usage_report":
      patchStats(id, { inputTokens: event.inputTokens, outputTokens: event.outputTokens });
      void conversationDb()
        .update(conversations)
        .set({ lastTurnInputTokens: event.inputTokens })
        .where(eq(conversations.id, id))
        .catch(() => undefined);
      return null;
    case "context_budget_warning":
      patchStats(id, { budgetWarning: { currentInputTokens: event.currentInputTokens, softLimitTokens: event.softLimitTokens } });
      return null;
    case "message_stop":
      patchStats(id, { stopReason: event.stopReason });
      return null;
    case "stream_error":
      return `[${event.code}] ${event.message}`;
    default:
      return null;
  }
}
