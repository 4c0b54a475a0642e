// Cuts items into passages and embeds them, one item after another. An item is
// indexed once: when it already has passages, a later request only confirms
// "done". Each item gets a few attempts with growing waits between them.
import { errorMessage } from "../shell/api/errors";
import { Chunker } from "./chunker";
import type { EmbeddingBatch } from "./embedding_client";
import { toUnitVector } from "./embedding_client";
import type { KnowledgeChunk, LibraryRepo } from "./library_repo";
import { ItemQueue } from "./work_queue";

export interface Embedder {
  embedBatch(texts: readonly string[], options?: { signal?: AbortSignal }): Promise<EmbeddingBatch>;
}

type IndexingRepo = Pick<
  LibraryRepo,
  "getExtractedText" | "updateIndexStatus" | "updateSummary" | "countChunks" | "insertChunk" | "deleteChunks"
>;

/** The summary of an item whose indexing failed for good. */
export const indexFailedText = (reason: string): string => `(索引失败: ${reason})`;

export interface IndexingOptions {
  /** Attempts per item (3). */
  maxAttempts?: number;
  /** The wait after the first failed attempt; it doubles after each further one (2000 ms). */
  retryBaseMs?: number;
  sleep?: (ms: number) => Promise<void>;
}

/** The little-endian bytes of a vector's 32-bit floats. */
export function vectorBytes(vector: Float32Array): Uint8Array {
  const out = new Uint8Array(vector.length * 4);
  const view = new DataView(out.buffer);
  for (let i = 0; i < vector.length; i++) view.setFloat32(i * 4, vector[i]!, true);
  return out;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class IndexingService {
  readonly #repo: IndexingRepo;
  readonly #embedder: Embedder;
  readonly #chunker: Chunker;
  readonly #maxAttempts: number;
  readonly #retryBaseMs: number;
  readonly #sleep: (ms: number) => Promise<void>;
  readonly #queue = new ItemQueue("IndexingService", (id) => this.#index(id));

  constructor(repo: IndexingRepo, embedder: Embedder, chunker?: Chunker, options: IndexingOptions = {}) {
    this.#repo = repo;
    this.#embedder = embedder;
    this.#chunker = chunker ?? new Chunker();
    this.#maxAttempts = options.maxAttempts ?? 3;
    this.#retryBaseMs = options.retryBaseMs ?? 2000;
    this.#sleep = options.sleep ?? wait;
  }

  enqueue(itemId: string): void {
    this.#queue.add(itemId);
  }

  /** Resolves once the queue is empty and its worker idle. */
  whenIdle(): Promise<void> {
    return this.#queue.whenIdle();
  }

  async #index(itemId: string): Promise<void> {
    for (let attempt = 0; attempt < this.#maxAttempts; attempt++) {
      try {
        await this.#attempt(itemId);
        return;
      } catch (err) {
        // Passages a failed attempt stored are removed: the next attempt would
        // otherwise take them for a finished index and leave the rest out for good.
        await this.#repo.deleteChunks(itemId).catch((cleanup: unknown) => {
          console.warn(`[IndexingService] item=${itemId} 清理残留段落失败:`, cleanup);
        });
        if (attempt + 1 >= this.#maxAttempts) {
          console.warn(`[IndexingService] item=${itemId} 最终失败(${this.#maxAttempts} 次):`, err);
          // An item that cannot be searched is not shown as ready: its summary fails with it
          // (first, so that whoever sees the failed index finds the reason already there).
          await this.#repo.updateSummary({ itemId, summary: indexFailedText(errorMessage(err)), status: "failed" });
          await this.#repo.updateIndexStatus(itemId, "failed");
          return;
        }
        await this.#sleep(this.#retryBaseMs * 2 ** attempt);
      }
    }
  }

  async #attempt(itemId: string): Promise<void> {
    const text = await this.#repo.getExtractedText(itemId);
    if (text === null || text.trim() === "") {
      await this.#repo.updateIndexStatus(itemId, "failed");
      return;
    }
    if ((await this.#repo.countChunks(itemId)) > 0) {
      await this.#repo.updateIndexStatus(itemId, "done");
      return;
    }
    await this.#repo.updateIndexStatus(itemId, "indexing");
    const passages = this.#chunker.split(text);
    if (passages.length === 0) {
      await this.#repo.updateIndexStatus(itemId, "done");
      return;
    }
    const { vectors, dim, model } = await this.#embedder.embedBatch(passages);
    if (vectors.length !== passages.length) {
      throw new Error(`embedding 数量不匹配:期望 ${passages.length},实际 ${vectors.length}`);
    }
    const stamp = Date.now();
    for (let i = 0; i < passages.length; i++) {
      const chunk: KnowledgeChunk = {
        id: `${itemId}_chunk_${i}`,
        itemId,
        position: i,
        content: passages[i]!,
        embedding: vectorBytes(toUnitVector(vectors[i]!)),
        dim,
        embeddingModel: model,
        createdAt: stamp + i,
      };
      await this.#repo.insertChunk(chunk);
    }
    await this.#repo.updateIndexStatus(itemId, "done");
  }
}
