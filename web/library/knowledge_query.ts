// Vector search over the stored passages: one select of the passages that have
// an embedding, joined with their items, scored by the dot product of the query's
// unit vector and the stored unit vectors.
import { and, eq, isNotNull } from "drizzle-orm";
import { DbHandle } from "../shell/db/handle";
import { knowledgeChunks, knowledgeItems } from "../shell/db/schema";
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

/** The stored bytes as 32-bit floats, without a copy when they are aligned. */
function floatsOf(bytes: Uint8Array): Float32Array {
  if (bytes.byteOffset % 4 === 0) return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength >> 2);
  return new Float32Array(bytes.slice().buffer, 0, bytes.byteLength >> 2);
}

function dot(a: Float32Array, b: Float32Array): number {
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += a[i]! * b[i]!;
  return sum;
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
    const query = text.trim();
    if (query === "") return [];
    const { vectors } = await this.#embedder.embedBatch([query], options.signal ? { signal: options.signal } : {});
    const vector = vectors[0];
    if (!vector || vector.length === 0) return [];
    return this.queryByVector(toUnitVector(vector), { topK: options.topK, spaceId: options.spaceId });
  }

  async queryByVector(
    vector: ArrayLike<number>,
    options: { topK?: number | undefined; spaceId?: string | null | undefined } = {},
  ): Promise<KnowledgeHit[]> {
    const topK = options.topK ?? DEFAULT_TOP_K;
    const query = Float32Array.from(vector);
    const hasEmbedding = isNotNull(knowledgeChunks.embedding);
    const rows = await this.#db()
      .select({
        chunkId: knowledgeChunks.id,
        itemId: knowledgeChunks.itemId,
        position: knowledgeChunks.position,
        content: knowledgeChunks.content,
        embedding: knowledgeChunks.embedding,
        itemDisplayName: knowledgeItems.displayName,
        itemSpaceId: knowledgeItems.spaceId,
      })
      .from(knowledgeChunks)
      .innerJoin(knowledgeItems, eq(knowledgeChunks.itemId, knowledgeItems.id))
      .where(options.spaceId ? and(hasEmbedding, eq(knowledgeItems.spaceId, options.spaceId)) : hasEmbedding);
    const hits: KnowledgeHit[] = [];
    for (const row of rows) {
      if (!row.embedding) continue;
      const stored = floatsOf(row.embedding);
      if (stored.length !== query.length) continue;
      hits.push({
        chunkId: row.chunkId,
        itemId: row.itemId,
        itemDisplayName: row.itemDisplayName,
        itemSpaceId: row.itemSpaceId,
        position: row.position,
        snippet: row.content,
        score: dot(query, stored),
      });
    }
    hits.sort((a, b) => b.score - a.score);
    return hits.slice(0, topK);
  }
}
