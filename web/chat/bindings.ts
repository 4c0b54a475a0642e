// The view bindings of the chat page: a conversation's blocks and turn state
// (`useChat`), its stored messages (`useMessages`) and the conversation list
// (`useConversations`).
import { desc, eq } from "drizzle-orm";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { setCurrentCitationStore } from "../engine/citations";
import { conversationDb } from "../engine/conversation_db";
import { newConversationId } from "../engine/ids";
import type { Attachment, ChatMessage } from "../engine/messages";
import { conversations } from "../shell/db/schema";
import type { ChatSettings } from "../shell/models/chat_settings";
import {
  bumpBlocksVersion,
  cancelTurn,
  getStreamState,
  patchStreamState,
  subscribeStreamState,
  type StreamState,
  type TurnStats,
} from "../shell/models/stream_state";
import { attachmentsByMessageId, blocksFor, streamingConversations, type Block } from "./blocks";
import { subscribeFolded } from "./virtual_list/frame_coalescer";
import { loadCitationStore } from "./citation_persistence";
import { rowToMessage, runChatTurn, type ChatTurnRequest, type MessageRow } from "./chat_service";
import { DEFAULT_CONVERSATION_TITLE } from "./conversation_store";
import { extractMentions, type MentionRef } from "./mentions";
import { readMessages } from "./turn_rows";

export { readMessages } from "./turn_rows";

const NO_BLOCKS: readonly Block[] = Object.freeze([]);
const NO_HISTORY: readonly MessageRow[] = Object.freeze([]);

function isBusy(conversationId: string): boolean {
  const state = getStreamState(conversationId);
  return state.isSending || state.streaming || streamingConversations().has(conversationId);
}

/** The file attachments of each user message, by id (what cannot be read is left out). */
export function attachmentsByMessage(rows: readonly MessageRow[]): Map<string, Attachment[]> {
  return attachmentsByMessageId(rows.filter((row) => row.role === "user"));
}

/** Characters of the history's texts (string contents and text blocks). */
function historyChars(history: readonly ChatMessage[]): number {
  let total = 0;
  for (const { content } of history) {
    if (typeof content === "string") total += content.length;
    else if (Array.isArray(content)) for (const block of content) if (block.type === "text") total += block.text.length;
  }
  return total;
}

/** The stats a reopened conversation shows: the last turn's input tokens, else the characters / 4. */
export async function reopenedStats(conversationId: string, history: readonly ChatMessage[], kept: TurnStats | null): Promise<TurnStats | null> {
  if (history.length === 0) return null;
  const row = await conversationDb()
    .select({ lastTurnInputTokens: conversations.lastTurnInputTokens })
    .from(conversations)
    .where(eq(conversations.id, conversationId))
    .get();
  const last = row?.lastTurnInputTokens ?? 0;
  return { ...kept, chars: kept?.chars ?? 0, inputTokens: last > 0 ? last : Math.round(historyChars(history) / 4) };
}

/**
 * What running the failed turn of a stored user message again sends: its text,
 * mentions and files as stored (the turn reads the rows before it from the store).
 * Only the last user message whose turn failed (or never ended) qualifies; otherwise null.
 */
export function retryRequest(
  rows: readonly MessageRow[],
  messageId: string,
): Pick<ChatTurnRequest, "text" | "mentions" | "attachments" | "retryOf"> | null {
  let index = -1;
  for (let i = rows.length - 1; i >= 0; i--) {
    if (rows[i]!.role === "user") {
      index = i;
      break;
    }
  }
  const row = rows[index];
  if (!row || row.id !== messageId) return null;
  const message = rowToMessage(row);
  if (message.turnStatus !== "failed" && message.turnStatus !== "pending") return null;
  const content = message.content;
  const text = Array.isArray(content)
    ? content
        .filter((b) => b.type === "text")
        .map((b) => b.text)
        .join("\n")
    : (content ?? "");
  if (text.trim() === "") return null;
  return {
    text,
    mentions: extractMentions(text),
    attachments: attachmentsByMessage([row]).get(row.id) ?? [],
    retryOf: row,
  };
}

export interface UseChatArgs {
  convId: string | null | undefined;
  settings: ChatSettings;
  /** The conversation's stored rows; null while they are being read. */
  history: readonly MessageRow[] | null;
  onTurnDone?: () => void | Promise<void>;
}

export interface UseChatResult {
  blocks: readonly Block[];
  blocksVersion: number;
  /**
   * A turn runs: from the send on, while the turn is still being prepared (stored message,
   * snapshot, prompt), and while the answer streams. The page offers stop, not send, all along.
   */
  streaming: boolean;
  error: string | null;
  stats: TurnStats | null;
  send(text: string, mentions: readonly MentionRef[], conversationId?: string | null, attachments?: readonly Attachment[]): Promise<void>;
  /** Runs the failed turn of the last user message again, as it was sent. */
  retry(messageId: string): Promise<void>;
  cancel(): void;
  onBlockToggle(): void;
  clearError(): void;
}

const IDLE: StreamState = getStreamState("");

/**
 * Whether `next` differs from `seen` only by what a streamed piece changes (blocks and
 * statistics). The answer's first text (its time to the first text recorded) is more: the
 * user waits for it, so it is drawn at once rather than at the next frame.
 */
function onlyGrowth(seen: StreamState, next: StreamState): boolean {
  return (
    next.streaming &&
    seen.streaming &&
    (next.stats?.ttftMs === undefined || seen.stats?.ttftMs !== undefined) &&
    next.isSending === seen.isSending &&
    next.error === seen.error &&
    next.scrollTop === seen.scrollTop &&
    next.isAtBottom === seen.isAtBottom
  );
}

/**
 * The conversation's stream state for a view. While an answer streams every piece changes it
 * (blocks version, statistics); the view is told at most once per animation frame then, and at
 * once of anything else (the start and end of a turn, an error), so the final state is always
 * drawn.
 */
export function useStreamStateOf(id: string): StreamState {
  const subscribe = useCallback(
    (listener: () => void) => {
      let seen = id ? getStreamState(id) : IDLE;
      return subscribeFolded(subscribeStreamState, listener, () => {
        const next = id ? getStreamState(id) : IDLE;
        // Another conversation's change waits too: there is nothing new to draw here.
        const wait = next === seen || onlyGrowth(seen, next);
        seen = next;
        return wait;
      });
    },
    [id],
  );
  return useSyncExternalStore(
    subscribe,
    () => (id ? getStreamState(id) : IDLE),
    () => IDLE,
  );
}

export function useChat({ convId, settings, history: stored, onTurnDone }: UseChatArgs): UseChatResult {
  const id = convId || "";
  const state = useStreamStateOf(id);
  const history = stored ?? NO_HISTORY;

  // Switching to a conversation that is not running: its list is cleared, then
  // rebuilt from storage below once its rows are read. Until then the page shows
  // none of it: what the list held at the last visit is not drawn on the way.
  // A running conversation's list is its live one, drawn all along.
  const [rebuiltFor, setRebuiltFor] = useState<string | null>(null);
  useLayoutEffect(() => {
    if (!id) return;
    if (isBusy(id)) setRebuiltFor(id);
    else blocksFor(id).clear();
  }, [id]);

  // Before the frame is painted: the rows' commit shows the list built from them, with no
  // frame of the empty list between.
  const handled = useRef<{ id: string; history: readonly MessageRow[] } | null>(null);
  useLayoutEffect(() => {
    if (!id || isBusy(id) || stored === null) return;
    if (handled.current && handled.current.id === id && handled.current.history === stored) return;
    handled.current = { id, history: stored };
    setRebuiltFor(id);
    let current = true;
    const messages = stored.map(rowToMessage);
    blocksFor(id).rebuildFromMessages(messages, attachmentsByMessage(stored));
    bumpBlocksVersion(id);
    reopenedStats(id, messages, getStreamState(id).stats)
      .then((stats) => {
        if (current) patchStreamState(id, { stats });
      })
      .catch((err: unknown) => console.warn("[chat] 读取上下文统计失败:", err));
    void loadCitationStore(id).then((store) => {
      if (current && !getStreamState(id).streaming) setCurrentCitationStore(id, store);
    });
    return () => {
      current = false;
    };
  }, [id, stored]);

  const latest = useRef({ id, settings, history, onTurnDone });
  useEffect(() => {
    latest.current = { id, settings, history, onTurnDone };
  });

  const send = useCallback<UseChatResult["send"]>(async (text, mentions, conversationId, attachments = []) => {
    const trimmed = text.trim();
    const target = conversationId || latest.current.id;
    if (trimmed === "" || !target) return;
    const { settings: s, onTurnDone: done } = latest.current;
    // The turn reads its history from the store, after every earlier write of the conversation:
    // the page's rows may not show the turn that has just ended yet.
    try {
      await runChatTurn({ conversationId: target, text: trimmed, mentions, attachments, settings: s, ...(done ? { onTurnDone: done } : {}) });
    } catch (err) {
      console.error("[chat] 发送失败:", err);
    }
  }, []);

  const retry = useCallback<UseChatResult["retry"]>(async (messageId) => {
    const { id: target, settings: s, history: h, onTurnDone: done } = latest.current;
    if (!target || isBusy(target)) return;
    const again = retryRequest(h, messageId);
    if (!again) return;
    try {
      await runChatTurn({ conversationId: target, ...again, settings: s, ...(done ? { onTurnDone: done } : {}) });
    } catch (err) {
      console.error("[chat] 重试失败:", err);
    }
  }, []);

  const cancel = useCallback(() => {
    if (latest.current.id) cancelTurn(latest.current.id);
  }, []);
  const onBlockToggle = useCallback(() => {
    if (latest.current.id) bumpBlocksVersion(latest.current.id);
  }, []);
  const clearError = useCallback(() => {
    if (latest.current.id) patchStreamState(latest.current.id, { error: null });
  }, []);

  const running = state.streaming || state.isSending || streamingConversations().has(id);
  return {
    blocks: id && (running || rebuiltFor === id) ? blocksFor(id).blocks : NO_BLOCKS,
    blocksVersion: state.blocksVersion,
    streaming: state.streaming || state.isSending,
    error: state.error,
    stats: state.stats,
    send,
    retry,
    cancel,
    onBlockToggle,
    clearError,
  };
}

/**
 * The conversation's rows after a turn, from `known`, its rows as read before: a turn stores
 * its rows after the ones it was given and marks its own user message, and a turn run again
 * drops what followed the last user message and marks that one again; so only the rows from
 * the last known user message on are read, and those before it kept.
 */
export async function readMessagesAfterTurn(conversationId: string, known: readonly MessageRow[]): Promise<MessageRow[]> {
  let from = 0;
  for (let i = known.length - 1; i >= 0; i--) {
    if (known[i]!.role === "user") {
      from = known[i]!.position;
      break;
    }
  }
  const changed = await readMessages(conversationId, from);
  return [...known.filter((row) => row.position < from), ...changed];
}

export interface UseMessagesResult {
  /** The rows of the conversation; none while they are first read. */
  messages: MessageRow[];
  /** Whether `messages` are this conversation's rows as read (false while the first read of them runs). */
  loaded: boolean;
  refresh(): Promise<void>;
  /** After a turn: reads only the rows a turn can have changed (`readMessagesAfterTurn`). */
  refreshAfterTurn: () => Promise<void>;
  setMessages(next: MessageRow[] | ((current: MessageRow[]) => MessageRow[])): void;
}

const NO_ROWS: MessageRow[] = [];

export function useMessages(convId: string | null | undefined): UseMessagesResult {
  // The rows are kept with the id they belong to, so a newly selected
  // conversation never shows the previous one's rows while its own load.
  const [loaded, setLoaded] = useState<{ id: string; rows: MessageRow[] } | null>(null);
  const id = convId || "";
  const latestId = useRef(id);
  const latestLoaded = useRef(loaded);
  useEffect(() => {
    latestId.current = id;
    latestLoaded.current = loaded;
  });

  const refresh = useCallback(async () => {
    const target = latestId.current;
    if (!target) {
      setLoaded(null);
      return;
    }
    try {
      const rows = await readMessages(target);
      if (latestId.current === target) setLoaded({ id: target, rows });
    } catch (err) {
      console.error("[chat] 读取消息失败:", err);
    }
  }, []);

  useEffect(() => {
    void refresh();
  }, [id, refresh]);

  const refreshAfterTurn = useCallback(async () => {
    const target = latestId.current;
    const known = latestLoaded.current;
    if (!target || !known || known.id !== target) return refresh();
    try {
      const rows = await readMessagesAfterTurn(target, known.rows);
      if (latestId.current === target) setLoaded({ id: target, rows });
    } catch (err) {
      console.error("[chat] 读取消息失败:", err);
    }
  }, [refresh]);

  const setMessages = useCallback<UseMessagesResult["setMessages"]>((next) => {
    setLoaded((current) => {
      const target = latestId.current;
      const rows = current && current.id === target ? current.rows : NO_ROWS;
      return { id: target, rows: typeof next === "function" ? next(rows) : next };
    });
  }, []);

  const mine = loaded !== null && loaded.id === id;
  return { messages: mine ? loaded.rows : NO_ROWS, loaded: mine, refresh, refreshAfterTurn, setMessages };
}

export type ConversationRow = typeof conversations.$inferSelect;

export interface UseConversationsResult {
  conversations: ConversationRow[];
  refresh(): Promise<void>;
  create(title?: string): Promise<string>;
  remove(id: string): Promise<void>;
  rename(id: string, title: string): Promise<void>;
}

export function useConversations(): UseConversationsResult {
  const [rows, setRows] = useState<ConversationRow[]>([]);
  const refresh = useCallback(async () => {
    setRows(await conversationDb().select().from(conversations).orderBy(desc(conversations.updatedAt)));
  }, []);
  useEffect(() => {
    refresh().catch((err: unknown) => console.error("[chat] 读取对话列表失败:", err));
  }, [refresh]);
  const create = useCallback(
    async (title = DEFAULT_CONVERSATION_TITLE) => {
      const id = newConversationId();
      const now = Date.now();
      await conversationDb().insert(conversations).values({ id, title, createdAt: now, updatedAt: now });
      await refresh();
      return id;
    },
    [refresh],
  );
  const remove = useCallback(
    async (id: string) => {
      await conversationDb().delete(conversations).where(eq(conversations.id, id));
      await refresh();
    },
    [refresh],
  );
  const rename = useCallback(
    async (id: string, title: string) => {
      await conversationDb().update(conversations).set({ title, updatedAt: Date.now() }).where(eq(conversations.id, id));
      await refresh();
    },
    [refresh],
  );
  return { conversations: rows, refresh, create, remove, rename };
}
