// One chat turn: the user's message is stored, a fresh engine is assembled
// around the shared services, the answer streams into the conversation's blocks
// and live statistics, every message the engine produces is stored the moment it
// exists, and the post-turn jobs run (timestamps, citations, the title of a new
// conversation, memory jobs).
import { and, eq, gt } from "drizzle-orm";
import { assembleEngine, newModelProvider, turnUserId } from "../engine/assembly";
import { setCurrentCitationStore } from "../engine/citations";
import { createConversation } from "../engine/conversation";
import { conversationDb } from "../engine/conversation_db";
import type { EngineEvent } from "../engine/engine_events";
import { newChatMessageId } from "../engine/ids";
import {
  messageFromColumns,
  messageToColumns,
  turnStatusColumn,
  type Attachment,
  type ChatMessage,
  type ContentBlock,
  type ImageBlock,
  type TurnStatus,
} from "../engine/messages";
import type { PromptContext } from "../engine/prompt_types";
import { getModelCatalog, startFirstTurnServices } from "../engine/shared_services";
import { errorText } from "../engine/transport";
import { chatTurnHooks } from "../engine/turn_hooks";
import { fs } from "../platform";
import { nextMessagePosition } from "../shell/db/handle";
import { conversations, messages } from "../shell/db/schema";
import type { ChatSettings } from "../shell/models/chat_settings";
import {
  addStreamedChars,
  bumpBlocksVersion,
  getStreamState,
  patchStreamState,
  registerTurnController,
  releaseTurnController,
  resetStreamedChars,
  setTurnStart,
  type TurnStats,
} from "../shell/models/stream_state";
import { blocksFor, setConversationStreaming, type UserImage } from "./blocks";
import { AnswerDraft, type DraftStore } from "./answer_draft";
import { loadCitationStore, persistCitationStore } from "./citation_persistence";
import { DEFAULT_CONVERSATION_TITLE } from "./conversation_store";
import { buildMentionBlock, mentionsToPlainText, type MentionRef } from "./mentions";
import { getPlatformInfo, modelCutoffOf } from "./platform_info";
import { requestFollow, requestScrollToEnd } from "./virtual_list/follow_signals";
import "./current_time_tool";
import "./permission_services";
import "../provision/runtime_manager";
import "./process_tools";
import "./mcp_services";
import "./task_tools";
import "./memory_services";
import "./skills_agents";
import "./prompt_hooks";
import "../tools/files/register";
import "../sidecar/register";
import "./web_tools";
import "./library_tools";
import "./office_tools";

/** The last system section of every chat turn (the backend also knows a main turn by it). */
export const CHAT_BASE_SECTION =
  "你是 AI 助手,既能帮普通用户处理日常工作,也能给程序员提供代码与工程支持。回答简洁,用中文,涉及代码或公式时正确格式化。";

/** The model of memory extraction. */
export const MEMORY_EXTRACTION_MODEL = "deepseek-v4-flash";

export const EMPTY_CONVERSATION_ID_TEXT = "conversationId 不能为空";

/** A stored row of `messages`, as the query builder reads it. */
export type MessageRow = typeof messages.$inferSelect;

export interface ChatTurnRequest {
  conversationId: string;
  /** As typed (mention tokens included), already trimmed. */
  text: string;
  mentions: readonly MentionRef[];
  attachments: readonly Attachment[];
  settings: ChatSettings;
  /** The conversation's stored rows in position order. */
  history: readonly MessageRow[];
  onTurnDone?: () => void | Promise<void>;
  /**
   * The stored user message of a turn that failed, run again: it is not stored a
   * second time, whatever the failed turn stored after it goes, and `history`
   * holds the rows before it. Its images come from the stored row.
   */
  retryOf?: MessageRow;
}

const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "webp", "gif"]);

export function isImageAttachment(attachment: Attachment): boolean {
  return IMAGE_EXTENSIONS.has(attachment.ext);
}

export function imageMediaType(ext: string): string {
  if (ext === "jpg" || ext === "jpeg") return "image/jpeg";
  if (ext === "png") return "image/png";
  if (ext === "gif") return "image/gif";
  return "image/webp";
}

/** A stored row as the engine's message. */
export function rowToMessage(row: MessageRow): ChatMessage {
  return messageFromColumns({
    id: row.id,
    role: row.role,
    content: row.content,
    content_blocks_json: row.contentBlocksJson,
    reasoning_content: row.reasoningContent,
    tool_call_id: row.toolCallId,
    tool_calls_json: row.toolCallsJson,
  });
}

/** The last path component of a folder, trailing slashes and backslashes ignored. */
function folderName(folder: string): string {
  const trimmed = folder.replace(/[\\/]+$/, "");
  return trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1);
}

// Writes of one conversation's messages, one after another: each takes the next
// position when it runs, so two turns that overlap (the first being aborted by
// the second) never take the same one.
const writeQueues = new Map<string, Promise<unknown>>();

function queueWrite<T>(conversationId: string, write: () => Promise<T>): Promise<T> {
  const previous = writeQueues.get(conversationId) ?? Promise.resolve();
  const next = previous.then(write, write);
  const settled = next.catch(() => undefined);
  writeQueues.set(conversationId, settled);
  void settled.then(() => {
    if (writeQueues.get(conversationId) === settled) writeQueues.delete(conversationId);
  });
  return next;
}

/** Stores a message at the conversation's next position; with `touchedAt`, the conversation's `updated_at` is set in the same call. */
async function insertMessageRow(
  conversationId: string,
  row: Omit<typeof messages.$inferInsert, "conversationId" | "position">,
  touchedAt?: number,
): Promise<void> {
  await queueWrite(conversationId, async () => {
    const db = conversationDb();
    const position = await nextMessagePosition(conversationId, db);
    const insert = db.insert(messages).values({ ...row, conversationId, position });
    if (touchedAt === undefined) await insert;
    else await db.batch([insert, db.update(conversations).set({ updatedAt: touchedAt }).where(eq(conversations.id, conversationId))]);
  });
}

/** The columns of a message as its stored row. */
function rowColumns(message: ChatMessage) {
  const c = messageToColumns(message);
  return {
    id: c.id,
    role: c.role,
    content: c.content,
    contentBlocksJson: c.content_blocks_json,
    reasoningContent: c.reasoning_content,
    toolCallId: c.tool_call_id,
    toolCallsJson: c.tool_calls_json,
  };
}

/** Where a turn's streaming answer is kept: one row per answer, which the finished message takes over. */
function draftStore(conversationId: string): DraftStore {
  return {
    async save(c, first) {
      const columns = { content: c.content, reasoningContent: c.reasoning_content, toolCallsJson: c.tool_calls_json };
      if (first) {
        await insertMessageRow(conversationId, { id: c.id, role: c.role, ...columns, createdAt: Date.now() });
        return;
      }
      await queueWrite(conversationId, () => conversationDb().update(messages).set(columns).where(eq(messages.id, c.id)));
    },
    async replace(draftId, message) {
      await queueWrite(conversationId, async () => {
        const db = conversationDb();
        const row = { ...rowColumns(message), createdAt: Date.now() };
        const draft =
          draftId === ""
            ? undefined
            : await db.select({ position: messages.position }).from(messages).where(eq(messages.id, draftId)).get();
        if (draft) {
          await db.update(messages).set(row).where(eq(messages.id, draftId));
          return;
        }
        const position = await nextMessagePosition(conversationId, db);
        await db.insert(messages).values({ ...row, conversationId, position });
      });
    },
  };
}

async function readImage(attachment: Attachment): Promise<UserImage | null> {
  try {
    const bytes = await fs.readFile(attachment.absPath);
    return { mediaType: imageMediaType(attachment.ext), data: fs.bytesToBase64(bytes), name: attachment.name };
  } catch (err) {
    console.warn(`[chat] 读图片失败:${attachment.absPath}`, err);
    return null;
  }
}

async function supportsVision(model: string): Promise<boolean> {
  try {
    const models = await getModelCatalog().list();
    return models.find((m) => m.id === model)?.supportsVision === true;
  } catch {
    return false;
  }
}

function isTimeout(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: unknown }).name === "TimeoutError";
}

function isAbort(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: unknown }).name === "AbortError";
}

function stopError(): DOMException {
  return new DOMException("用户已中断", "AbortError");
}

/** A step started ahead of where it is awaited: a failure it ends in is the awaiter's, never unhandled. */
function started$<T>(work: Promise<T>): Promise<T> {
  work.catch(() => undefined);
  return work;
}

/** `work`, or an abort error as soon as the signal is aborted (the work itself goes on unheeded). */
function untilStopped<T>(work: Promise<T>, signal: AbortSignal): Promise<T> {
  if (signal.aborted) {
    work.catch(() => undefined);
    return Promise.reject(stopError());
  }
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(stopError());
    signal.addEventListener("abort", onAbort, { once: true });
    work.then(
      (value) => {
        signal.removeEventListener("abort", onAbort);
        resolve(value);
      },
      (err: unknown) => {
        signal.removeEventListener("abort", onAbort);
        reject(err);
      },
    );
  });
}

/** The image blocks of a stored user message. */
function storedImageBlocks(row: MessageRow): ImageBlock[] {
  const content = rowToMessage(row).content;
  return Array.isArray(content) ? content.filter((b): b is ImageBlock => b.type === "image") : [];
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
const latestTurns = new Map<string, object>();

// Per conversation, when the running turn has stored the last of its messages. A
// turn that a second send stops still stores the answer it had so far; the second
// turn stores its own message only after that, so the rows keep the order in
// which things were said.
const turnsWriting = new Map<string, Promise<void>>();

/** Runs one turn of the conversation (the work of `send`). Never throws for a failed turn; the error lands in the stream state. */
export async function runChatTurn(request: ChatTurnRequest): Promise<void> {
  const { conversationId: id, settings, retryOf } = request;
  if (!id) throw new Error(EMPTY_CONVERSATION_ID_TEXT);
  const text = request.text;
  if (text.trim() === "") return;
  const hooks = chatTurnHooks();
  const turn = {};
  latestTurns.set(id, turn);
  const isLatest = () => latestTurns.get(id) === turn;

  // 1. The stop counts from the send on: the turn's controller is registered
  // before anything is prepared, and every step of the preparation heeds it.
  patchStreamState(id, { error: null, isSending: true });
  requestScrollToEnd(id);
  const controller = new AbortController();
  const signal = controller.signal;
  registerTurnController(id, controller);
  const throwIfStopped = () => {
    if (signal.aborted) throw stopError();
  };
  const step = <T>(work: Promise<T>) => untilStopped(work, signal);
  const earlierWriting = turnsWriting.get(id);
  let doneWriting!: () => void;
  const writing = new Promise<void>((resolve) => (doneWriting = resolve));
  turnsWriting.set(id, writing);

  const blocks = blocksFor(id);
  let started: number | null = null;
  let errorMessage: string | null = null;
  let failedByTimeout = false;
  let produced = 0;
  let conversation: ReturnType<typeof createConversation> | null = null;
  let userMessageId: string | null = null;
  let userStored = false;
  let userMessage: string | ContentBlock[] | null = null;
  // The answer as it streams, kept in the database until its finished message replaces it.
  const draft = new AnswerDraft(draftStore(id));

  try {
    try {
      // The steps that do not wait for one another start at once; each is awaited
      // where its result is first needed. (A started step that a stop leaves behind
      // goes on unheeded.)
      const imageAttachments = request.attachments.filter(isImageAttachment);
      const fileAttachments = request.attachments.filter((a) => !isImageAttachment(a));
      // 2.
      const vision$ = started$(supportsVision(settings.model));
      // 6. (the citation store)
      const citationStore$ = started$(loadCitationStore(id));
      // 7. (The sidecar manager is one of the services made at the first turn.)
      const assembly$ = started$(
        (async () => {
          startFirstTurnServices();
          const sidecarTools = hooks.getSidecarTools ? await step(hooks.getSidecarTools().catch(() => [])) : [];
          return assembleEngine(settings, sidecarTools, id);
        })(),
      );
      // 8. (the platform)
      const platform$ = started$(getPlatformInfo());
      // 12. (the mention block: a failure is logged and the text goes without it)
      const mentionBlock$ =
        request.mentions.length > 0 && hooks.createLibraryRepository
          ? started$(buildMentionBlock(request.mentions, hooks.createLibraryRepository()))
          : null;

      // 3. (A message run again keeps the images it was stored with.)
      let images: UserImage[];
      let imageBlocks: ImageBlock[];
      if (retryOf) {
        imageBlocks = storedImageBlocks(retryOf);
        images = imageBlocks.map((b) => ({ mediaType: b.source.media_type, data: b.source.data }));
      } else {
        images = (await Promise.all(imageAttachments.map(readImage))).filter((i): i is UserImage => i !== null);
        imageBlocks = images.map((i) => ({ type: "image", source: { type: "base64", media_type: i.mediaType, data: i.data } }));
      }

      // 4.
      const sentAt = Date.now();
      userMessageId = retryOf ? retryOf.id : newChatMessageId();
      if (retryOf) blocks.resumeFromUserMessage(text, retryOf.id, images, fileAttachments);
      else blocks.addUserMessage(text, userMessageId, images, fileAttachments);
      bumpBlocksVersion(id);

      // 5. The row carries a pending mark until the turn ends: a turn the program
      // does not live to finish leaves its message marked. A stop does not cut the
      // write short: the message is kept.
      if (earlierWriting) await earlierWriting;
      const db = conversationDb();
      if (retryOf) {
        const retried = retryOf;
        await queueWrite(id, () =>
          db.batch([
            db.delete(messages).where(and(eq(messages.conversationId, id), gt(messages.position, retried.position))),
            db.update(messages).set({ toolCallsJson: turnStatusColumn("pending") }).where(eq(messages.id, retried.id)),
            db.update(conversations).set({ updatedAt: sentAt }).where(eq(conversations.id, id)),
          ]),
        );
      } else {
        await insertMessageRow(
          id,
          {
            id: userMessageId,
            role: "user",
            content: images.length > 0 ? null : text,
            contentBlocksJson: images.length > 0 ? JSON.stringify([{ type: "text", text }, ...imageBlocks]) : null,
            attachmentsJson:
              fileAttachments.length > 0 ? JSON.stringify(fileAttachments.map(({ name, ext, absPath }) => ({ name, ext, absPath }))) : null,
            toolCallsJson: turnStatusColumn("pending"),
            createdAt: sentAt,
          },
          sentAt,
        );
      }
      userStored = true;
      throwIfStopped();

      // 6.
      const citationStore = await step(citationStore$);
      conversation = createConversation({ id, messages: request.history.map(rowToMessage), citationStore });
      setCurrentCitationStore(id, citationStore);

      // 7.
      const { queryEngine, promptComposer, locator, taskRepo } = await step(assembly$);

      // 8.
      const workdir = await step(locator.ensureWorkdir(id));
      const messageId = userMessageId;

      // 9, 10: the snapshot, the project instructions and the active tasks, at once.
      const snapshot$ = hooks.takeFileHistorySnapshot
        ? started$(
            hooks
              .takeFileHistorySnapshot({ conversationId: id, workdir, messageId })
              .catch((err: unknown) => console.warn("[chat] file-history makeSnapshot 失败,跳过:", err)),
          )
        : null;
      const projectMd$ = hooks.loadProjectInstructions
        ? started$(
            hooks.loadProjectInstructions(workdir).catch((err: unknown) => void console.warn("[chat] KELVRO.md 加载失败,跳过:", err)),
          )
        : null;
      const activeTasks$ = taskRepo ? started$(taskRepo.listTasks(id)) : null;
      if (snapshot$) await step(snapshot$);
      const projectMd: PromptContext["projectMdContent"] | null | undefined = projectMd$ ? await step(projectMd$) : undefined;
      const currentSpace = hooks.currentSpace?.() ?? undefined;
      let activeTasks: PromptContext["activeTasks"];
      if (activeTasks$) {
        try {
          const tasks = await step(activeTasks$);
          const active = tasks.filter((t) => t.status === "pending" || t.status === "in_progress").slice(0, 10);
          if (active.length > 0) activeTasks = active.map(({ id: taskId, subject, status }) => ({ id: taskId, subject, status }));
        } catch (err) {
          if (signal.aborted) throw err;
          console.warn("[chat] 加载活跃任务失败:", err);
        }
      }

      // 11.
      const platform = await step(platform$);
      const promptContext: PromptContext = {
        userId: turnUserId(),
        currentUserMessage: text,
        platform: platform.platform,
        shell: platform.shell,
        appVersion: platform.appVersion,
        workdirPath: workdir,
        modelId: settings.model,
        modelCutoff: modelCutoffOf(settings.model),
        devDirectory: { name: folderName(workdir), path: workdir },
      };
      if (projectMd) promptContext.projectMdContent = projectMd;
      if (currentSpace) promptContext.currentSpace = currentSpace;
      if (activeTasks) promptContext.activeTasks = activeTasks;
      const sections = [...(await step(Promise.resolve(promptComposer.compose(promptContext)))), CHAT_BASE_SECTION];

      // 12.
      let modelText = mentionsToPlainText(text);
      if (mentionBlock$) {
        try {
          modelText = (await step(mentionBlock$)) + modelText;
        } catch (err) {
          if (signal.aborted) throw err;
          console.warn("[chat] mention attachment prepend 失败,跳过:", err);
        }
      }

      // 13.
      const vision = await step(vision$);
      if (request.attachments.length > 0 && hooks.buildAttachmentBlock) {
        modelText = hooks.buildAttachmentBlock([...imageAttachments, ...fileAttachments], vision) + modelText;
      }

      // 14.
      const turnMessage: string | ContentBlock[] =
        vision && imageBlocks.length > 0 ? [{ type: "text", text: modelText }, ...imageBlocks] : modelText;
      userMessage = turnMessage;
      throwIfStopped();

      // 15.
      resetStreamedChars(id);
      setConversationStreaming(id, true);
      patchStreamState(id, { streaming: true, stats: { chars: 0 } });
      started = performance.now();
      setTurnStart(id, started);

      // 16, 17.
      const events = queryEngine.submitMessage({
        userMessage: turnMessage,
        conversation,
        promptContext,
        modelId: settings.model,
        reasoningEffort: settings.reasoningEffort,
        signal,
        systemSectionsOverride: sections,
        onMessagePersist: async (message) => {
          produced += 1;
          if (message.role === "assistant") {
            await draft.settle(message);
            return;
          }
          await insertMessageRow(id, { ...rowColumns(message), createdAt: Date.now() });
        },
      });
      for await (const event of events) {
        if (event.type === "text_delta") draft.appendText(event.text);
        else if (event.type === "thinking_delta") draft.appendReasoning(event.text);
        blocks.consume(event);
        bumpBlocksVersion(id);
        const error = applyEvent(id, event, started);
        if (error !== null) errorMessage = error;
      }
    } catch (err) {
      // 18. (The answer so far is stored before a turn that waits for this one writes.)
      await draft.flush().catch((flushErr: unknown) => console.warn("[chat] 回答草稿保存失败:", flushErr));
      doneWriting();
      if (isTimeout(err) || signal.aborted || isAbort(err)) {
        failedByTimeout = isTimeout(err);
        if (started === null) {
          // Stopped while the turn was prepared: it ends as a stop, with its notice.
          blocks.consume({ type: "message_stop", stopReason: failedByTimeout ? "timeout" : "cancelled" });
          bumpBlocksVersion(id);
          patchStats(id, { stopReason: failedByTimeout ? "timeout" : "cancelled" });
        } else {
          const current = getStreamState(id).stats?.stopReason;
          patchStats(id, { stopReason: current ?? (failedByTimeout ? "timeout" : "cancelled") });
        }
      } else {
        errorMessage = errorText(err);
      }
    }

    // An answer that got no finished message (an error cut it off) stays as far as it came.
    await draft.flush().catch((err: unknown) => console.warn("[chat] 回答草稿保存失败:", err));
    doneWriting();
    try {
      await afterTurn();
    } catch (err) {
      console.error("[chat] 回合收尾失败:", err);
    }
  } finally {
    doneWriting();
    if (turnsWriting.get(id) === writing) turnsWriting.delete(id);
    // 19.
    if (isLatest()) {
      patchStreamState(id, { isSending: false, streaming: false });
      setConversationStreaming(id, false);
      latestTurns.delete(id);
    }
    releaseTurnController(id, controller);
  }

  /** How the turn ended, as its user message is marked: failed, stopped, or (null) well. */
  function outcome(): TurnStatus | null {
    if (errorMessage !== null || failedByTimeout) return "failed";
    return signal.aborted ? "stopped" : null;
  }

  /** The post-turn jobs, in order. */
  async function afterTurn(): Promise<void> {
    const db = conversationDb();
    const ended = outcome();
    if (userStored && userMessageId !== null) {
      const messageId = userMessageId;
      await queueWrite(id, () => db.update(messages).set({ toolCallsJson: turnStatusColumn(ended) }).where(eq(messages.id, messageId))).catch(
        (err: unknown) => console.warn("[chat] 消息状态更新失败:", err),
      );
      if (blocks.markUserFailed(messageId, ended === "failed")) bumpBlocksVersion(id);
    }
    if (produced > 0) {
      await db
        .update(conversations)
        .set({ updatedAt: Date.now() })
        .where(eq(conversations.id, id))
        .catch((err: unknown) => console.warn("[chat] updated_at 更新失败:", err));
    }
    if (conversation) await persistCitationStore(id, conversation.citationStore);
    const titleRow = await db
      .select({ title: conversations.title })
      .from(conversations)
      .where(eq(conversations.id, id))
      .get()
      .catch(() => undefined);
    const isNew = titleRow?.title === DEFAULT_CONVERSATION_TITLE;

    if (isLatest()) {
      if (started !== null) patchStats(id, { totalMs: Math.round(performance.now() - started) });
      if (errorMessage !== null) patchStreamState(id, { error: errorMessage });
      patchStreamState(id, { isSending: false, streaming: false });
      setConversationStreaming(id, false);
    }
    await request.onTurnDone?.();

    const messagesNow = conversation?.messages ?? request.history.map(rowToMessage);
    const turnIndex = userMessage === null ? -1 : turnMessageIndex(messagesNow, userMessage);
    if (isNew && hooks.generateTitle) {
      void hooks
        .generateTitle({ provider: newModelProvider(), model: settings.model, messages: titleMessages(messagesNow, turnIndex, text) })
        .then(async (title) => {
          if (!title) return;
          // Only over the default title: a name the user gave meanwhile stays.
          await db
            .update(conversations)
            .set({ title })
            .where(and(eq(conversations.id, id), eq(conversations.title, DEFAULT_CONVERSATION_TITLE)));
          await request.onTurnDone?.();
        })
        .catch((err: unknown) => console.warn("[chat] title 生成失败:", err));
    }
    if (errorMessage === null && !signal.aborted && hooks.startMemoryJobs) {
      try {
        // The turn's messages start at its user message in the list handed over,
        // which a compaction during the turn may have shortened.
        hooks.startMemoryJobs({ newProvider: newModelProvider, messages: messagesNow, baseIndex: Math.max(0, turnIndex) });
      } catch (err) {
        console.warn("[chat] memory 任务启动失败:", err);
      }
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
