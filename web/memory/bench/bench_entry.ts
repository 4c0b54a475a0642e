// The measured paths of the memory benchmark (bundled and driven by
// memory_bench.mjs). The platform is loaded only after the connection to the
// host is made (see bench/db_bench_entry.ts).
import { unitVector } from "../../bench/db_bench_entry";

export { connectWithDatabase as connect } from "../../bench/db_bench_entry";

/** Stores `count` memories of about 100 characters with a 256-dimension embedding each (rows only, no user folder). */
export async function seed(count: number): Promise<void> {
  const { DbHandle } = await import("../../shell/db/handle");
  const { memories } = await import("../../shell/db/schema");
  const { vectorToBytes } = await import("../memory_repo");
  const body = "用户偏好简洁的回答,先给结论再给理由,".repeat(5);
  for (let start = 0; start < count; start += 200) {
    const rows = [];
    for (let i = start; i < Math.min(count, start + 200); i++) {
      rows.push({
        id: `mem_bench_${i}`,
        name: `基准记忆 ${i}`,
        description: "benchmark",
        type: "user",
        content: `${i} ${body}`,
        createdAt: i,
        updatedAt: i,
        pinned: false,
        embedding: vectorToBytes(unitVector(i)),
        dim: 256,
        embeddingModel: "bench",
        filePath: null,
      });
    }
    await DbHandle.insert(memories).values(rows);
  }
}

/** The recall's vector search for 10 with a fixed query vector; answers the number of hits. */
export async function search(): Promise<number> {
  const { MemoryRepo } = await import("../memory_repo");
  return (await new MemoryRepo().vectorSearch(unitVector(7), 10)).length;
}

/** The same rows as the search reads, selected and nothing else; answers their number. */
export async function bareSelect(): Promise<number> {
  const { isNotNull } = await import("drizzle-orm");
  const { DbHandle } = await import("../../shell/db/handle");
  const { memories } = await import("../../shell/db/schema");
  const rows = await DbHandle.select({ id: memories.id, embedding: memories.embedding, dim: memories.dim })
    .from(memories)
    .where(isNotNull(memories.embedding));
  return rows.length;
}
