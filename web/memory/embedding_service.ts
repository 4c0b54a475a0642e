// Gives memories their embedding vectors in the background, one job per memory
// at a time. Failures are swallowed: such a memory stays without a vector and is
// still recalled when pinned or by the fill-up with the newest memories.
import type { MemoryRepo } from "./memory_repo";

/** What the service needs of the embedding endpoint's client. */
export interface MemoryEmbedder {
  embedBatch(texts: readonly string[]): Promise<{ vectors: readonly ArrayLike<number>[]; model: string }>;
}

export class MemoryEmbeddingService {
  readonly #inFlight = new Map<string, Promise<void>>();

  constructor(
    private readonly repo: Pick<MemoryRepo, "get" | "setEmbedding">,
    private readonly client: MemoryEmbedder,
  ) {}

  /** Starts embedding the memory unless a job for it is running; does not wait. */
  scheduleEmbed(id: string): void {
    if (this.#inFlight.has(id)) return;
    const job = this.embedOne(id).finally(() => this.#inFlight.delete(id));
    this.#inFlight.set(id, job);
  }

  /** The job in flight for the memory, if any (tests). */
  pending(id: string): Promise<void> | undefined {
    return this.#inFlight.get(id);
  }

  async embedOne(id: string): Promise<void> {
    try {
      const record = await this.repo.get(id);
      if (!record || record.embedding) return;
      const text = [record.name, record.description, record.content].filter((t) => t !== "").join("\n");
      if (text.trim() === "") return;
      const { vectors, model } = await this.client.embedBatch([text]);
      const vector = vectors[0];
      if (vector && vector.length > 0) await this.repo.setEmbedding(id, vector, model);
    } catch {
      // The memory stays without an embedding.
    }
  }
}
