// The stored rows of a chat turn: the user's message, the engine's messages and
// the streaming answer's draft. Writes of one conversation run one after another:
// each takes the next position when it runs, so two turns that overlap (the first
// being aborted by the second) never take the same one.
import { and, asc, eq, gt, gte, sql } from "drizzle-orm";
import { conversationDb } from "../engine/conversation_db";
import {
  messageFromColumns,
  messageToColumns,
  turnStatusColumn,
  type Attachment,
  type ChatMessage,
  type ImageBlock,
  type TurnStatus,
} from "../engine/messages";
import { nextMessagePosition } from "../shell/db/handle";
import { conversations, messages } from "../shell/db/schema";
import type { DraftStore } from "./answer_draft";

/** A stored row of `messages`, as the query builder reads it. */
export type MessageRow = typeof messages.$inferSelect;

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

/** The image blocks of a stored user message. */
export function storedImageBlocks(row: MessageRow): ImageBlock[] {
  const content = rowToMessage(row).content;
  return Array.isArray(content) ? content.filter((b): b is ImageBlock => b.type === "image") : [];
}

const writeQueues = new Map<string, Promise<unknown>>();

/** Runs `write` after every write of the conversation queued before it. */
export function queueWrite<T>(conversationId: string, write: () => Promise<T>): Promise<T> {
  const previous = writeQueues.get(conversationId) ?? Promise.resolve();
  const next = previous.then(write, write);
  const settled = next.catch(() => undefined);
  writeQueues.set(conversationId, settled);
  void settled.then(() => {
    if (writeQueues.get(conversationId) === settled) writeQueues.delete(conversationId);
  });
  return next;
}

/** The conversation's rows ordered by position; with `from`, only those from that position on. */
export function readMessages(conversationId: string, from?: number): Promise<MessageRow[]> {
  const ofConversation = eq(messages.conversationId, conversationId);
  const where = from === undefined ? ofConversation : and(ofConversation, gte(messages.position, from));
  return conversationDb().select().from(messages).where(where).orderBy(asc(messages.position));
}

type RowValues = Omit<typeof messages.$inferInsert, "conversationId" | "position">;

/** Stores a message at the conversation's next position. */
async function insertMessageRow(conversationId: string, row: RowValues): Promise<void> {
  await queueWrite(conversationId, async () => {
    const db = conversationDb();
    const position = await nextMessagePosition(conversationId, db);
    await db.insert(messages).values({ ...row, conversationId, position });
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

/** Stores a message the engine produced (other than an answer, which its draft's row takes). */
export async function storeEngineMessage(conversationId: string, message: ChatMessage): Promise<void> {
  await insertMessageRow(conversationId, { ...rowColumns(message), createdAt: Date.now() });
}

export interface NewUserMessage {
  id: string;
  text: string;
  imageBlocks: readonly ImageBlock[];
  fileAttachments: readonly Attachment[];
  sentAt: number;
}

/**
 * Stores the user's message of a new turn, marked as pending until the turn ends
 * (a turn the program does not live to finish leaves its message marked). Answers
 * the rows stored before it: the turn's history as the store holds it once every
 * earlier write of the conversation is done, whatever the page has read so far.
 */
export async function storeUserMessage(conversationId: string, message: NewUserMessage): Promise<MessageRow[]> {
  const { id, text, imageBlocks, fileAttachments, sentAt } = message;
  const row: RowValues = {
    id,
    role: "user",
    content: imageBlocks.length > 0 ? null : text,
    contentBlocksJson: imageBlocks.length > 0 ? JSON.stringify([{ type: "text", text }, ...imageBlocks]) : null,
    attachmentsJson: fileAttachments.length > 0 ? JSON.stringify(fileAttachments.map(({ name, ext, absPath }) => ({ name, ext, absPath }))) : null,
    toolCallsJson: turnStatusColumn("pending"),
    createdAt: sentAt,
  };
  // The rows before it, the message at the next position and the conversation's `updated_at`:
  // one call and one transaction, so the turn waits for one round trip, not two in a row.
  const ofConversation = eq(messages.conversationId, conversationId);
  const nextPosition = sql`(select coalesce(max(${messages.position}) + 1, 0) from ${messages} where ${ofConversation})`;
  return queueWrite(conversationId, async () => {
    const db = conversationDb();
    const [history] = await db.batch([
      db.select().from(messages).where(ofConversation).orderBy(asc(messages.position)),
      db.insert(messages).values({ ...row, conversationId, position: nextPosition }),
      db.update(conversations).set({ updatedAt: sentAt }).where(eq(conversations.id, conversationId)),
    ]);
    return history;
  });
}

/**
 * A stored user message run again: whatever came after it goes, and it is marked as
 * pending again. Answers the rows stored before it, as `storeUserMessage` does.
 */
export async function restartFromUserMessage(conversationId: string, retried: MessageRow, sentAt: number): Promise<MessageRow[]> {
  const db = conversationDb();
  return queueWrite(conversationId, async () => {
    const history = (await readMessages(conversationId)).filter((row) => row.position < retried.position);
    await db.batch([
      db.delete(messages).where(and(eq(messages.conversationId, conversationId), gt(messages.position, retried.position))),
      db.update(messages).set({ toolCallsJson: turnStatusColumn("pending") }).where(eq(messages.id, retried.id)),
      db.update(conversations).set({ updatedAt: sentAt }).where(eq(conversations.id, conversationId)),
    ]);
    return history;
  });
}

/** Marks the user's message with how its turn ended (null: well). */
export async function markUserMessage(conversationId: string, messageId: string, status: TurnStatus | null): Promise<void> {
  const db = conversationDb();
  await queueWrite(conversationId, () => db.update(messages).set({ toolCallsJson: turnStatusColumn(status) }).where(eq(messages.id, messageId)));
}

/** Where a turn's streaming answer is kept: one row per answer, which the finished message takes over. */
export function draftStore(conversationId: string): DraftStore {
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
