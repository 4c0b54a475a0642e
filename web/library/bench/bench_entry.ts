// The measured paths of the library benchmark (bundled and driven by
// library_bench.mjs). The platform is loaded only after the connection to the
// host is made (see bench/db_bench_entry.ts).
import { unitVector } from "../../bench/db_bench_entry";
import { finalText } from "../../engine/bench/run_tool";

export { connectWithDatabase as connect } from "../../bench/db_bench_entry";

/** Stores `passages` passages of about 400 characters over 200 items of one Space. */
export async function seed(passages: number): Promise<void> {
  const { LibraryRepo } = await import("../library_repo");
  const { vectorBytes } = await import("../indexing_service");
  const { DbHandle } = await import("../../shell/db/handle");
  const { knowledgeChunks } = await import("../../shell/db/schema");
  const repo = new LibraryRepo();
  const space = await repo.createSpace({ name: "基准" });
  const perItem = passages / 200;
  const body = "资料库检索基准的段落文字,".repeat(30);
  for (let i = 0; i < 200; i++) {
    const item = await repo.insertItem({ displayName: `doc${i}.txt`, blobHash: "", mimeType: "text/plain", sizeBytes: 1, spaceId: space.id });
    const rows = [];
    for (let p = 0; p < perItem; p++) {
      rows.push({
        id: `${item.id}_chunk_${p}`,
        itemId: item.id,
        position: p,
        content: `${i}-${p} ${body}`,
        embedding: vectorBytes(unitVector(i * perItem + p)),
        dim: 256,
        embeddingModel: "bench",
        createdAt: p,
      });
    }
    await DbHandle.insert(knowledgeChunks).values(rows);
  }
}

/** One `library_search` call as a turn runs it, with a fixed query vector in place of the embedding request. */
export async function search(): Promise<string> {
  const { KnowledgeQuery } = await import("../knowledge_query");
  const { LibraryRepo } = await import("../library_repo");
  const { createLibrarySearchTool } = await import("../library_tools");
  const query = new KnowledgeQuery({ embedBatch: () => Promise.resolve({ vectors: [unitVector(7)], dim: 256, model: "bench" }) });
  const tool = createLibrarySearchTool({ repo: new LibraryRepo(), query });
  return finalText(tool, { query: "资料库检索基准" });
}

/** The same rows as the search reads, selected and nothing else; answers their number. */
export async function bareSelect(): Promise<number> {
  const { eq, isNotNull } = await import("drizzle-orm");
  const { DbHandle } = await import("../../shell/db/handle");
  const { knowledgeChunks, knowledgeItems } = await import("../../shell/db/schema");
  const rows = await DbHandle.select({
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
    .where(isNotNull(knowledgeChunks.embedding));
  return rows.length;
}

/** Imports one text file (the queues only take the id) and answers the new item's id. */
export async function importText(absPath: string): Promise<string> {
  const { BlobStore } = await import("../blob_store");
  const { LibraryImporter } = await import("../importer");
  const { LibraryRepo } = await import("../library_repo");
  const { TextExtractor } = await import("../text_extractor");
  const queue = { enqueue: () => {} };
  const importer = new LibraryImporter(new BlobStore(), new LibraryRepo(), new TextExtractor(), queue, queue);
  return (await importer.importOne({ absPath, fileName: "big.txt", targetSpaceId: null })).id;
}

/** Deletes an imported item and answers the length of the text it had stored. */
export async function dropImported(itemId: string): Promise<number> {
  const { LibraryRepo } = await import("../library_repo");
  const repo = new LibraryRepo();
  const length = (await repo.getExtractedText(itemId))?.length ?? 0;
  await repo.deleteItem(itemId);
  return length;
}

/** The file read whole through the file service; answers its size. */
export async function bareRead(absPath: string): Promise<number> {
  const { fs } = await import("../../platform");
  return (await fs.readFile(absPath)).length;
}
