// Vector search over the stored passages, joined with their items, scored by the
// dot product of the query's unit vector and the stored unit vectors. The scoring
// runs next to the data (the SQL function `vector_dot` of the host's connection),
// so only the best rows travel to the page; the vectors never do.
import { and, countDistinct, eq, gt, isNotNull, ne, sql } from "drizzle-orm";
import { rowLimit, vectorBytes } from "../shell/db/embedding";
import { DbHandle } from "../shell/db/handle";
import { knowledgeChunks, knowledgeItems } from "../shell/db/schema";
import { sawEmbeddingDimension } from "./embedding_dimension";
import { toUnitVector } from "./embedding_client";
import type { Embedder } from "./indexing_service";

export interface KnowledgeHit {
  chunkId: string;
  itemId: string;
  itemDisplayName: string;
  itemSpaceId: string | null;
  /** The passage's 0-based position in its item. */
  position: number;
  /** The whole passage text. */
  snippet: string;
  /** Cosine similarity. */
  score: number;
}

export const DEFAULT_TOP_K = 5;

/** Items whose passages were embedded with vectors of another length than the query's. */
export interface OtherDimension {
  dim: number;
  items: number;
}

export interface TextSearch {
  hits: KnowledgeHit[];
  /** The query vector's length (0 when the embedding gave none). */
  dim: number;
  /**
   * Indexed items that a query of this length cannot find (made with another embedding model),
   * by their dimension; nothing is re-indexed for them.
   */
  otherDimensions: OtherDimension[];
}

export class KnowledgeQuery {
  readonly #embedder: Embedder;
  readonly #db: () => DbHandle;

  constructor(embedder: Embedder, db: () => DbHandle = () => DbHandle) {
    this.#embedder = embedder;
    this.#db = db;
  }

  async queryByText(
    text: string,
    options: { topK?: number; spaceId?: string | null; signal?: AbortSignal } = {},
  ): Promise<KnowledgeHit[]> {
    return (await this.searchByText(text, options)).hits;
  }

  /** `queryByText`, also telling which indexed items a query of this length cannot reach. */
  async searchByText(
    text: string,
    options: { topK?: number; spaceId?: string | null; signal?: AbortSignal } = {},
  ): Promise<TextSearch> {
    const query = text.trim();
    if (query === "") return { hits: [], dim: 0, otherDimensions: [] };
    const { vectors } = await this.#embedder.embedBatch([query], options.signal ? { signal: options.signal } : {});
    const vector = vectors[0];
    if (!vector || vector.length === 0) return { hits: [], dim: 0, otherDimensions: [] };
    await sawEmbeddingDimension(vector.length, this.#db).catch((err: unknown) => {
      console.warn("[KnowledgeQuery] 记录 embedding 维度失败:", err);
    });
    const hits = await this.queryByVector(toUnitVector(vector), { topK: options.topK, spaceId: options.spaceId });
    return { hits, dim: vector.length, otherDimensions: await this.otherDimensions(vector.length, options.spaceId) };
  }

  /** Indexed items (of the Space, when given) whose passages have another dimension than `dim`. */
  async otherDimensions(dim: number, spaceId?: string | null): Promise<OtherDimension[]> {
    const other = and(isNotNull(knowledgeChunks.embedding), gt(knowledgeChunks.dim, 0), ne(knowledgeChunks.dim, dim));
    const rows = await this.#db()
      .select({ dim: knowledgeChunks.dim, items: countDistinct(knowledgeChunks.itemId) })
      .from(knowledgeChunks)
      .innerJoin(knowledgeItems, eq(knowledgeChunks.itemId, knowledgeItems.id))
      .where(spaceId ? and(other, eq(knowledgeItems.spaceId, spaceId)) : other)
      .groupBy(knowledgeChunks.dim)
      .orderBy(knowledgeChunks.dim);
    return rows.map((row) => ({ dim: row.dim ?? 0, items: row.items }));
  }

  async queryByVector(
    vector: ArrayLike<number>,
    options: { topK?: number | undefined; spaceId?: string | null | undefined } = {},
  ): Promise<KnowledgeHit[]> {
    const topK = options.topK ?? DEFAULT_TOP_K;
    const query = Float32Array.from(vector);
    const score = sql<number | null>`vector_dot(${knowledgeChunks.embedding}, ${vectorBytes(query)})`.as("score");
    const hasEmbedding = isNotNull(knowledgeChunks.embedding);
    const limit = rowLimit(topK);
    const select = this.#db()
      .select({
        chunkId: knowledgeChunks.id,
        itemId: knowledgeChunks.itemId,
        position: knowledgeChunks.position,
        content: knowledgeChunks.content,
        itemDisplayName: knowledgeItems.displayName,
        itemSpaceId: knowledgeItems.spaceId,
        score,
      })
      .from(knowledgeChunks)
      .innerJoin(knowledgeItems, eq(knowledgeChunks.itemId, knowledgeItems.id))
      .where(options.spaceId ? and(hasEmbedding, eq(knowledgeItems.spaceId, options.spaceId)) : hasEmbedding)
      // Equal scores keep the passages' stored order. A passage of another length scores
      // NULL, which sorts last and is left out here (scored once per row, not again in a filter).
      .orderBy(sql`score DESC`, sql`${knowledgeChunks}.rowid`);
    const rows = (limit === null ? await select : await select.limit(limit)).filter((row) => row.score !== null);
    const hits: KnowledgeHit[] = rows.map((row) => ({
      chunkId: row.chunkId,
      itemId: row.itemId,
      itemDisplayName: row.itemDisplayName,
      itemSpaceId: row.itemSpaceId,
      position: row.position,
      snippet: row.content,
      score: row.score!,
    }));
    return hits.slice(0, topK);
  }
}
