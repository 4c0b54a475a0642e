// A conversation's citations in the database: loaded into the store a turn
// works with, written back whole after the turn.
import { eq } from "drizzle-orm";
import { CitationStore } from "../engine/citations";
import { conversationDb } from "../engine/conversation_db";
import { citations, conversations } from "../shell/db/schema";
import { chunked } from "./conversation_store";

/** The conversation's store: its next number and every stored citation; an empty store from 1 when loading fails. */
export async function loadCitationStore(conversationId: string): Promise<CitationStore> {
  try {
    const db = conversationDb();
    const [row, rows] = await Promise.all([
      db.select({ nextCitationId: conversations.nextCitationId }).from(conversations).where(eq(conversations.id, conversationId)).get(),
      db.select().from(citations).where(eq(citations.conversationId, conversationId)),
    ]);
    const store = new CitationStore(row?.nextCitationId ?? 1);
    for (const r of rows) {
      store.register({
        id: r.citationId,
        title: r.title,
        source: r.source,
        snippet: r.snippet,
        ...(r.relevance !== null ? { relevance: r.relevance } : {}),
        ...(r.toolUseId !== null ? { toolUseId: r.toolUseId } : {}),
      });
    }
    return store;
  } catch (err) {
    console.warn("[chat] 加载 citationStore 失败,用空 store:", err);
    return new CitationStore(1);
  }
}

/**
 * Replaces the conversation's stored citations by the store's, and sets its next
 * number to the larger of (highest number + 1) and (count + 1), all in one
 * transaction: a failure leaves the stored citations as they were. A failure is
 * only logged.
 */
export async function persistCitationStore(conversationId: string, store: CitationStore): Promise<void> {
  try {
    const db = conversationDb();
    const all = store.all;
    const rows = all.map((c) => ({
      citationId: c.id,
      conversationId,
      title: c.title,
      source: c.source,
      snippet: c.snippet,
      relevance: c.relevance ?? null,
      toolUseId: c.toolUseId ?? null,
    }));
    const highest = all.reduce((m, c) => Math.max(m, c.id), 0);
    const next = Math.max(all.length > 0 ? highest + 1 : 1, all.length + 1);
    await db.batch([
      db.delete(citations).where(eq(citations.conversationId, conversationId)),
      ...chunked(rows).map((chunk) => db.insert(citations).values(chunk)),
      db.update(conversations).set({ nextCitationId: next }).where(eq(conversations.id, conversationId)),
    ]);
  } catch (err) {
    console.error("[chat] persistCitationStore 失败:", err);
  }
}
