// One chat turn: the user's message is stored, a fresh engine is assembled
// around the shared services, the answer streams into the conversation's blocks
// and live statistics, every message the engine produces is stored the moment it
// exists, and the post-turn jobs run (timestamps, citations, the title of a new
// conversation, memory jobs).
import { eq } from "drizzle-orm";
import { assembleEngine, newModelProvider, turnUserId } from "../engine/assembly";
import { setCurrentCitationStore } from "../engine/citations";
import { createConversation } from "../engine/conversation";
import { conversationDb } from "../engine/conversation_db";
import type { EngineEvent } from "../engine/engine_events";
import { newChatMessageId } from "../engine/ids";
import { messageFromColumns, messageToColumns, type Attachment, type ChatMessage, type ContentBlock, type ImageBlock } from "../engine/messages";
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

async function insertMessageRow(
  conversationId: string,
  row: Omit<typeof messages.$inferInsert, "conversationId" | "position">,
): Promise<void> {
  await queueWrite(conversationId, async () => {
    const db = conversationDb();
    const position = await nextMessagePosition(conversationId, db);
    await db.insert(messages).values({ ...row, conversationId, position });
  });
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

function patchStats(conversationId: string, fields: Partial<TurnStats>): void {
  const stats = getStreamState(conversationId).stats ?? { chars: 0 };
  patchStreamState(conversationId, { stats: { ...stats, ...fields } });
}

// The latest turn of each conversation: only it may end the conversation's
// sending and streaming state, so an older turn that a second send aborted does
// not clear the state of the turn that replaced it.
const latestTurns = new Map<string, object>();

/** Runs one turn of the conversation (the work of `send`). Never throws for a failed turn; the error lands in the stream state. */
export async function runChatTurn(request: ChatTurnRequest): Promise<void> {
  const { conversationId: id, settings } = request;
  if (!id) throw new Error(EMPTY_CONVERSATION_ID_TEXT);
  const text = request.text;
  if (text.trim() === "") return;
  const hooks = chatTurnHooks();
  const turn = {};
  latestTurns.set(id, turn);
  const isLatest = () => latestTurns.get(id) === turn;

  // 1.
  patchStreamState(id, { error: null, isSending: true });
  requestScrollToEnd(id);

  const blocks = blocksFor(id);
  const controller = new AbortController();
  let started: number | null = null;
  let errorMessage: string | null = null;
  let produced = 0;
  let conversation: ReturnType<typeof createConversation> | null = null;
  const baseIndex = request.history.length;

  try {
    try {
      // 2.
      const vision = await supportsVision(settings.model);

      // 3.
      const imageAttachments = request.attachments.filter(isImageAttachment);
      const fileAttachments = request.attachments.filter((a) => !isImageAttachment(a));
      const images = (await Promise.all(imageAttachments.map(readImage))).filter((i): i is UserImage => i !== null);
      const imageBlocks: ImageBlock[] = images.map((i) => ({
        type: "image",
        source: { type: "base64", media_type: i.mediaType, data: i.data },
      }));

      // 4.
      const sentAt = Date.now();
      const userMessageId = newChatMessageId();
      blocks.addUserMessage(text, userMessageId, images, fileAttachments);
      bumpBlocksVersion(id);

      // 5.
      await insertMessageRow(id, {
        id: userMessageId,
        role: "user",
        content: images.length > 0 ? null : text,
        contentBlocksJson: images.length > 0 ? JSON.stringify([{ type: "text", text }, ...imageBlocks]) : null,
        attachmentsJson: fileAttachments.length > 0 ? JSON.stringify(fileAttachments.map(({ name, ext, absPath }) => ({ name, ext, absPath }))) : null,
        createdAt: sentAt,
      });
      await conversationDb().update(conversations).set({ updatedAt: sentAt }).where(eq(conversations.id, id));

      // 6.
      const citationStore = await loadCitationStore(id);
      conversation = createConversation({ id, messages: request.history.map(rowToMessage), citationStore });
      setCurrentCitationStore(id, citationStore);

      // 7. (The sidecar manager is one of the services made at the first turn.)
      startFirstTurnServices();
      let sidecarTools: Awaited<ReturnType<NonNullable<typeof hooks.getSidecarTools>>> = [];
      if (hooks.getSidecarTools) sidecarTools = await hooks.getSidecarTools().catch(() => []);
      const { queryEngine, promptComposer, locator, taskRepo } = await assembleEngine(settings, sidecarTools, id);

      // 8.
      const platform = await getPlatformInfo();
      const workdir = await locator.ensureWorkdir(id);

      // 9.
      if (hooks.takeFileHistorySnapshot) {
        await hooks
          .takeFileHistorySnapshot({ conversationId: id, workdir, messageId: userMessageId })
          .catch((err: unknown) => console.warn("[chat] file-history makeSnapshot 失败,跳过:", err));
      }

      // 10.
      let projectMd: PromptContext["projectMdContent"] | null | undefined;
      if (hooks.loadProjectInstructions) {
        projectMd = await hooks
          .loadProjectInstructions(workdir)
          .catch((err: unknown) => void console.warn("[chat] KELVRO.md 加载失败,跳过:", err));
      }
      const currentSpace = hooks.currentSpace?.() ?? undefined;
      let activeTasks: PromptContext["activeTasks"];
      if (taskRepo) {
        try {
          const tasks = await taskRepo.listTasks(id);
          const active = tasks.filter((t) => t.status === "pending" || t.status === "in_progress").slice(0, 10);
          if (active.length > 0) activeTasks = active.map(({ id: taskId, subject, status }) => ({ id: taskId, subject, status }));
        } catch (err) {
          console.warn("[chat] 加载活跃任务失败:", err);
        }
      }

      // 11.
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
      const sections = [...(await promptComposer.compose(promptContext)), CHAT_BASE_SECTION];

      // 12.
      let modelText = mentionsToPlainText(text);
      if (request.mentions.length > 0 && hooks.createLibraryRepository) {
        try {
          modelText = (await buildMentionBlock(request.mentions, hooks.createLibraryRepository())) + modelText;
        } catch (err) {
          console.warn("[chat] mention attachment prepend 失败,跳过:", err);
        }
      }

      // 13.
      if (request.attachments.length > 0 && hooks.buildAttachmentBlock) {
        modelText = hooks.buildAttachmentBlock([...imageAttachments, ...fileAttachments], vision) + modelText;
      }

      // 14.
      const userMessage: string | ContentBlock[] =
        vision && imageBlocks.length > 0 ? [{ type: "text", text: modelText }, ...imageBlocks] : modelText;

      // 15.
      resetStreamedChars(id);
      setConversationStreaming(id, true);
      patchStreamState(id, { streaming: true, stats: { chars: 0 } });
      started = performance.now();
      setTurnStart(id, started);
      registerTurnController(id, controller);

      // 16, 17.
      const events = queryEngine.submitMessage({
        userMessage,
        conversation,
        promptContext,
        modelId: settings.model,
        reasoningEffort: settings.reasoningEffort,
        signal: controller.signal,
        systemSectionsOverride: sections,
        onMessagePersist: async (message) => {
          produced += 1;
          const c = messageToColumns(message);
          await insertMessageRow(id, {
            id: c.id,
            role: c.role,
            content: c.content,
            contentBlocksJson: c.content_blocks_json,
            reasoningContent: c.reasoning_content,
            toolCallId: c.tool_call_id,
            toolCallsJson: c.tool_calls_json,
            createdAt: Date.now(),
          });
        },
      });
      for await (const event of events) {
        blocks.consume(event);
        bumpBlocksVersion(id);
        const error = applyEvent(id, event, started);
        if (error !== null) errorMessage = error;
      }
    } catch (err) {
      // 18.
      if (isTimeout(err) || controller.signal.aborted || isAbort(err)) {
        const current = getStreamState(id).stats?.stopReason;
        patchStats(id, { stopReason: current ?? (isTimeout(err) ? "timeout" : "cancelled") });
      } else {
        errorMessage = errorText(err);
      }
    }

    try {
      await afterTurn();
    } catch (err) {
      console.error("[chat] 回合收尾失败:", err);
    }
  } finally {
    // 19.
    if (isLatest()) {
      patchStreamState(id, { isSending: false, streaming: false });
      setConversationStreaming(id, false);
      latestTurns.delete(id);
    }
    releaseTurnController(id, controller);
  }

  /** The post-turn jobs, in order. */
  async function afterTurn(): Promise<void> {
    const db = conversationDb();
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
    if (isNew && hooks.generateTitle) {
      void hooks
        .generateTitle({ provider: newModelProvider(), model: settings.model, messages: messagesNow })
        .then(async (title) => {
          if (!title) return;
          await db.update(conversations).set({ title }).where(eq(conversations.id, id));
          await request.onTurnDone?.();
        })
        .catch((err: unknown) => console.warn("[chat] title 生成失败:", err));
    }
    if (errorMessage === null && !controller.signal.aborted && hooks.startMemoryJobs) {
      try {
        hooks.startMemoryJobs({ newProvider: newModelProvider, messages: messagesNow, baseIndex });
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
