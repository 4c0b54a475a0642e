// The knowledge library's store over the tables `spaces`, `knowledge_items`,
// `knowledge_extracted_texts` and `knowledge_chunks`. It keeps no state of its own, so any number of
// instances share everything through the database; database errors reach the
// caller unchanged.
import { and, asc, count, desc, eq, gt, inArray, isNotNull, isNull, max, ne, sql } from "drizzle-orm";
import { newItemId, newSpaceId } from "../engine/ids";
import { sql as sqlService } from "../platform";
import { DATABASE_ADDRESS, DbHandle } from "../shell/db/handle";
import { knowledgeChunks, knowledgeExtractedTexts, knowledgeItems, spaces } from "../shell/db/schema";
import { createListeners } from "../shell/listeners";
import { knownEmbeddingDimension, sawEmbeddingDimension } from "./embedding_dimension";

export interface Space {
  id: string;
  name: string;
  color: string | null;
  position: number;
  isDefault: boolean;
  createdAt: number;
  updatedAt: number;
}

export type ItemCategory = "library" | "outputs";

export interface KnowledgeItem {
  id: string;
  spaceId: string | null;
  displayName: string;
  blobHash: string;
  mimeType: string;
  sizeBytes: number;
  sourceUrl: string | null;
  aiSummary: string | null;
  summaryStatus: string;
  indexStatus: string;
  createdAt: number;
  updatedAt: number;
  category: ItemCategory;
  sourceConversationId: string | null;
  sourceMessageId: string | null;
  localPath: string | null;
}

/** The characters `String.prototype.trim` removes: a text of these alone is blank. */
const WHITE_SPACE = "\t\n\v\f\r \u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000\ufeff";

export type DeleteSpaceMode = "movetodefault" | "cascade";

export const DEFAULT_SPACE_NAME = "默认";

export interface NewItem {
  displayName: string;
  blobHash: string;
  mimeType: string;
  sizeBytes: number;
  spaceId?: string | null;
  sourceUrl?: string | null;
  category?: ItemCategory;
  sourceConversationId?: string | null;
  sourceMessageId?: string | null;
  localPath?: string | null;
}

/** One stored passage of an item with its unit vector's bytes. */
export interface KnowledgeChunk {
  id: string;
  itemId: string;
  position: number;
  content: string;
  embedding: Uint8Array | null;
  dim: number | null;
  embeddingModel: string | null;
  createdAt: number;
}

type ItemRow = typeof knowledgeItems.$inferSelect;

/** Told whenever an item's index or summary status is set, by any repository of the program. */
const itemChanges = createListeners();
export const subscribeItemChanges = itemChanges.subscribe;

function toItem(row: ItemRow): KnowledgeItem {
  return { ...row, category: row.category === "outputs" ? "outputs" : "library" };
}

export class LibraryRepo {
  readonly #db: () => DbHandle;

  /** `db` answers the handle to use; the application's own unless given. */
  constructor(db: () => DbHandle = () => DbHandle) {
    this.#db = db;
  }

  /** Ordered by position, then by name. */
  listSpaces(): Promise<Space[]> {
    return this.#db().select().from(spaces).orderBy(asc(spaces.position), asc(spaces.name));
  }

  async getSpace(id: string): Promise<Space | null> {
    return (await this.#db().select().from(spaces).where(eq(spaces.id, id)).get()) ?? null;
  }

  /** At one more than the largest position (0 for the first Space). */
  async createSpace({ name, color, isDefault }: { name: string; color?: string | null; isDefault?: boolean }): Promise<Space> {
    const db = this.#db();
    const top = await db.select({ top: max(spaces.position) }).from(spaces).get();
    const position = top?.top === null || top?.top === undefined ? 0 : top.top + 1;
    const id = newSpaceId();
    const now = Date.now();
    await db
      .insert(spaces)
      .values({ id, name, color: color ?? null, position, isDefault: isDefault ?? false, createdAt: now, updatedAt: now });
    const space = await this.getSpace(id);
    if (!space) throw new Error("createSpace: 刚插入立即查不到");
    return space;
  }

  async ensureDefaultSpace(): Promise<Space> {
    const found = await this.#db().select().from(spaces).where(eq(spaces.isDefault, true)).orderBy(asc(spaces.position)).get();
    return found ?? this.createSpace({ name: DEFAULT_SPACE_NAME, isDefault: true });
  }

  /** "movetodefault" moves the Space's items into the default Space first; "cascade" deletes them. */
  async deleteSpace(id: string, mode: DeleteSpaceMode = "movetodefault"): Promise<void> {
    const space = await this.getSpace(id);
    if (!space) return;
    if (space.isDefault) throw new Error("默认 Space 不可删除");
    const db = this.#db();
    if (mode === "cascade") {
      await db.delete(knowledgeItems).where(eq(knowledgeItems.spaceId, id));
    } else {
      const target = await this.ensureDefaultSpace();
      await db.update(knowledgeItems).set({ spaceId: target.id, updatedAt: Date.now() }).where(eq(knowledgeItems.spaceId, id));
    }
    await db.delete(spaces).where(eq(spaces.id, id));
  }

  /** A Space's items; with null the library items in no Space. Newest update first. */
  async listItems(spaceId: string | null): Promise<KnowledgeItem[]> {
    const where =
      spaceId === null
        ? and(isNull(knowledgeItems.spaceId), ne(knowledgeItems.category, "outputs"))
        : eq(knowledgeItems.spaceId, spaceId);
    const rows = await this.#db().select().from(knowledgeItems).where(where).orderBy(desc(knowledgeItems.updatedAt));
    return rows.map(toItem);
  }

  async getItem(id: string): Promise<KnowledgeItem | null> {
    const row = await this.#db().select().from(knowledgeItems).where(eq(knowledgeItems.id, id)).get();
    return row ? toItem(row) : null;
  }

  /** A library item starts "pending" in both statuses, an outputs item "disabled". */
  async insertItem(item: NewItem): Promise<KnowledgeItem> {
    const category = item.category ?? "library";
    const status = category === "outputs" ? "disabled" : "pending";
    const id = newItemId();
    const now = Date.now();
    await this.#db()
      .insert(knowledgeItems)
      .values({
        id,
        spaceId: item.spaceId ?? null,
        displayName: item.displayName,
        blobHash: item.blobHash,
        mimeType: item.mimeType,
        sizeBytes: item.sizeBytes,
        sourceUrl: item.sourceUrl ?? null,
        aiSummary: null,
        summaryStatus: status,
        indexStatus: status,
        category,
        sourceConversationId: item.sourceConversationId ?? null,
        sourceMessageId: item.sourceMessageId ?? null,
        localPath: item.localPath ?? null,
        createdAt: now,
        updatedAt: now,
      });
    const stored = await this.getItem(id);
    if (!stored) throw new Error("insertItem: 刚插入立即查不到");
    return stored;
  }

  /** The outputs items of a conversation, newest first; none for an empty id. */
  async listOutputsByConversation(conversationId: string): Promise<KnowledgeItem[]> {
    if (conversationId === "") return [];
    const rows = await this.#db()
      .select()
      .from(knowledgeItems)
      .where(and(eq(knowledgeItems.category, "outputs"), eq(knowledgeItems.sourceConversationId, conversationId)))
      .orderBy(desc(knowledgeItems.createdAt));
    return rows.map(toItem);
  }

  /** Every library item, newest update first. */
  async listAllLibrary(): Promise<KnowledgeItem[]> {
    const rows = await this.#db()
      .select()
      .from(knowledgeItems)
      .where(ne(knowledgeItems.category, "outputs"))
      .orderBy(desc(knowledgeItems.updatedAt));
    return rows.map(toItem);
  }

  /** A library item made from an outputs item; an item of the same name already in the Space is answered unchanged. */
  async archiveOutputToLibrary({
    outputItemId,
    targetSpaceId,
    blobHashOverride,
  }: {
    outputItemId: string;
    targetSpaceId: string | null;
    blobHashOverride?: string;
  }): Promise<KnowledgeItem> {
    const output = await this.getItem(outputItemId);
    if (!output) throw new Error(`产物 item 不存在:${outputItemId}`);
    if (output.category !== "outputs") throw new Error(`item 不是产物:${outputItemId}`);
    const existing = (await this.listItems(targetSpaceId)).find(
      (item) => item.category === "library" && item.displayName === output.displayName,
    );
    if (existing) return existing;
    const hash = blobHashOverride ?? output.blobHash;
    if (!hash) throw new Error(`产物没有 blob hash（localPath 模式必须传 blobHashOverride）:${outputItemId}`);
    const item = await this.insertItem({
      displayName: output.displayName,
      mimeType: output.mimeType,
      sizeBytes: output.sizeBytes,
      blobHash: hash,
      spaceId: targetSpaceId,
    });
    const text = await this.getExtractedText(outputItemId);
    if (text !== null) await this.setExtractedText(item.id, text);
    return item;
  }

  async setExtractedText(itemId: string, text: string): Promise<void> {
    await this.#db()
      .insert(knowledgeExtractedTexts)
      .values({ itemId, content: text })
      // The new row's own value: the text, often megabytes, is sent to the host once.
      .onConflictDoUpdate({ target: knowledgeExtractedTexts.itemId, set: { content: sql`excluded.content` } });
  }

  /**
   * Stores the text of a file (read by the host, as `fs.readTextFile` reads it) as the item's
   * extracted text, unless it holds only white space; the text never crosses to the page.
   * Answers whether it was stored.
   */
  async setExtractedTextFromFile(itemId: string, absPath: string): Promise<boolean> {
    const db = await sqlService.load(DATABASE_ADDRESS);
    const { rowsAffected } = await db.execute(
      "INSERT INTO knowledge_extracted_texts (item_id, content) SELECT ?1, ?2 WHERE trim(?2, ?3) <> '' " +
        "ON CONFLICT (item_id) DO UPDATE SET content = excluded.content",
      [itemId, null, WHITE_SPACE],
      { textFiles: [{ at: 1, path: absPath }] },
    );
    return rowsAffected > 0;
  }

  async getExtractedText(itemId: string): Promise<string | null> {
    const row = await this.#db()
      .select({ content: knowledgeExtractedTexts.content })
      .from(knowledgeExtractedTexts)
      .where(eq(knowledgeExtractedTexts.itemId, itemId))
      .get();
    return row?.content ?? null;
  }

  async updateSummary({ itemId, summary, status }: { itemId: string; summary: string | null; status: string }): Promise<void> {
    await this.#db()
      .update(knowledgeItems)
      .set({ aiSummary: summary, summaryStatus: status, updatedAt: Date.now() })
      .where(eq(knowledgeItems.id, itemId));
    itemChanges.notify();
  }

  async updateIndexStatus(itemId: string, status: string): Promise<void> {
    await this.#db().update(knowledgeItems).set({ indexStatus: status, updatedAt: Date.now() }).where(eq(knowledgeItems.id, itemId));
    itemChanges.notify();
  }

  /** Deletes the row with its extracted text and chunks; the blob stays. */
  async deleteItem(id: string): Promise<void> {
    await this.#db().delete(knowledgeItems).where(eq(knowledgeItems.id, id));
  }

  /** The number of passages stored for an item. */
  async countChunks(itemId: string): Promise<number> {
    const row = await this.#db().select({ n: count() }).from(knowledgeChunks).where(eq(knowledgeChunks.itemId, itemId)).get();
    return row?.n ?? 0;
  }

  async insertChunk(chunk: KnowledgeChunk): Promise<void> {
    await this.#db().insert(knowledgeChunks).values(chunk);
    if (chunk.dim) {
      await sawEmbeddingDimension(chunk.dim, this.#db).catch((err: unknown) => {
        console.warn("[LibraryRepo] 记录 embedding 维度失败:", err);
      });
    }
  }

  /**
   * Those of the items whose passages were embedded with another dimension than the embedding
   * model's now: searches cannot reach them until they are indexed again. None while no
   * dimension was seen yet.
   */
  async otherDimensionItems(itemIds: readonly string[]): Promise<Set<string>> {
    const dim = await knownEmbeddingDimension(this.#db);
    if (dim === null || itemIds.length === 0) return new Set();
    const rows = await this.#db()
      .selectDistinct({ itemId: knowledgeChunks.itemId })
      .from(knowledgeChunks)
      .where(
        and(
          inArray(knowledgeChunks.itemId, [...itemIds]),
          isNotNull(knowledgeChunks.embedding),
          gt(knowledgeChunks.dim, 0),
          ne(knowledgeChunks.dim, dim),
        ),
      );
    return new Set(rows.map((r) => r.itemId));
  }

  /** An item's passages in order. */
  listChunks(itemId: string): Promise<KnowledgeChunk[]> {
    return this.#db().select().from(knowledgeChunks).where(eq(knowledgeChunks.itemId, itemId)).orderBy(asc(knowledgeChunks.position));
  }

  async deleteChunks(itemId: string): Promise<void> {
    await this.#db().delete(knowledgeChunks).where(eq(knowledgeChunks.itemId, itemId));
  }
}
