// The library store and the library state against the real host's database
// (other test files share it, so every check looks at this file's own rows).
import { eq, sql } from "drizzle-orm";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { DbHandle, openDatabase } from "../shell/db/handle";
import { knowledgeChunks, knowledgeItems, spaces } from "../shell/db/schema";
import { vectorBytes } from "../shell/db/embedding";
import { toUnitVector } from "./embedding_client";
import { KnowledgeQuery } from "./knowledge_query";
import { integrationHosts, skipReason } from "../test/hosts";
import { buildMentionBlock } from "../chat/mentions";
import { LibraryRepo } from "./library_repo";
import { getLibraryState, resetLibraryStateForTests, selectSpace, deleteSpaceAndReload, reloadSpaces } from "./library_ui_store";

const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`library store through the host${skipReason()}`, () => {
  const repo = new LibraryRepo();
  let clock = 0;
  function tick(): number {
    clock += 1_000;
    vi.setSystemTime(clock);
    return clock;
  }

  beforeAll(async () => {
    await openDatabase();
    clock = Date.now() + 86_400_000 * 3;
  });
  afterEach(() => {
    vi.useRealTimers();
    resetLibraryStateForTests();
  });

  const newItem = (displayName: string, spaceId: string | null, category?: "outputs") =>
    repo.insertItem({ displayName, blobHash: "ab".repeat(32), mimeType: "text/plain", sizeBytes: 10, spaceId, category });

  it("orders Spaces by position then name and places new ones last", async () => {
    const a = await repo.createSpace({ name: "B itest" });
    const b = await repo.createSpace({ name: "A itest", color: "#f00" });
    expect(b.position).toBe(a.position + 1);
    expect(b).toMatchObject({ color: "#f00", isDefault: false });
    // Same position: the name decides.
    await DbHandle.update(spaces).set({ position: a.position }).where(eq(spaces.id, b.id));
    const order = (await repo.listSpaces()).map((s) => s.id).filter((id) => id === a.id || id === b.id);
    expect(order).toEqual([b.id, a.id]);
    expect(await repo.getSpace("space_nope")).toBeNull();
  });

  it("lists library items newest first, keeps outputs out, and answers Space-less items", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    const space = await repo.createSpace({ name: "列表 itest" });
    tick();
    const older = await newItem("older.txt", space.id);
    tick();
    const newer = await newItem("newer.txt", space.id);
    tick();
    const loose = await newItem("loose.md", null);
    const output = await repo.insertItem({
      displayName: "chart.png",
      blobHash: "",
      mimeType: "image/png",
      sizeBytes: 3,
      category: "outputs",
      sourceConversationId: "conv_itest_lib",
      localPath: "/tmp/chart.png",
    });
    expect(older).toMatchObject({ indexStatus: "pending", summaryStatus: "pending", category: "library" });
    expect(output).toMatchObject({ indexStatus: "disabled", summaryStatus: "disabled", category: "outputs" });
    const mine = new Set([older.id, newer.id, loose.id, output.id]);
    expect((await repo.listAllLibrary()).map((i) => i.id).filter((id) => mine.has(id))).toEqual([loose.id, newer.id, older.id]);
    expect((await repo.listItems(space.id)).map((i) => i.id)).toEqual([newer.id, older.id]);
    const spaceless = (await repo.listItems(null)).map((i) => i.id);
    expect(spaceless).toContain(loose.id);
    expect(spaceless).not.toContain(output.id);
    expect((await repo.listOutputsByConversation("conv_itest_lib")).map((i) => i.id)).toEqual([output.id]);
    expect(await repo.listOutputsByConversation("")).toEqual([]);
  });

  it("keeps extracted text, archives an output once, and deletes Spaces by mode", async () => {
    const output = await repo.insertItem({
      displayName: "report.md",
      blobHash: "cd".repeat(32),
      mimeType: "text/markdown",
      sizeBytes: 7,
      category: "outputs",
      sourceConversationId: "conv_itest_arch",
    });
    await repo.setExtractedText(output.id, "first");
    await repo.setExtractedText(output.id, "second");
    expect(await repo.getExtractedText(output.id)).toBe("second");
    const target = await repo.createSpace({ name: "归档 itest" });
    const archived = await repo.archiveOutputToLibrary({ outputItemId: output.id, targetSpaceId: target.id });
    expect(archived).toMatchObject({ category: "library", spaceId: target.id, displayName: "report.md" });
    expect(await repo.getExtractedText(archived.id)).toBe("second");
    expect((await repo.archiveOutputToLibrary({ outputItemId: output.id, targetSpaceId: target.id })).id).toBe(archived.id);
    await expect(repo.archiveOutputToLibrary({ outputItemId: archived.id, targetSpaceId: null })).rejects.toThrow(
      `item 不是产物:${archived.id}`,
    );
    await expect(repo.archiveOutputToLibrary({ outputItemId: "item_nope", targetSpaceId: null })).rejects.toThrow(
      "产物 item 不存在:item_nope",
    );
    const onDisk = await repo.insertItem({
      displayName: "local.csv",
      blobHash: "",
      mimeType: "text/csv",
      sizeBytes: 1,
      category: "outputs",
      localPath: "/tmp/local.csv",
    });
    await expect(repo.archiveOutputToLibrary({ outputItemId: onDisk.id, targetSpaceId: target.id })).rejects.toThrow(
      `产物没有 blob hash（localPath 模式必须传 blobHashOverride）:${onDisk.id}`,
    );
    const overridden = await repo.archiveOutputToLibrary({
      outputItemId: onDisk.id,
      targetSpaceId: target.id,
      blobHashOverride: "ef".repeat(32),
    });
    expect(overridden).toMatchObject({ blobHash: "ef".repeat(32), displayName: "local.csv", indexStatus: "pending" });
    expect(await repo.getExtractedText(overridden.id)).toBeNull();

    const fallback = await repo.ensureDefaultSpace();
    expect(fallback.isDefault).toBe(true);
    expect((await repo.ensureDefaultSpace()).id).toBe(fallback.id);
    await expect(repo.deleteSpace(fallback.id)).rejects.toThrow("默认 Space 不可删除");
    await repo.deleteSpace(target.id);
    expect(await repo.getSpace(target.id)).toBeNull();
    expect((await repo.getItem(archived.id))?.spaceId).toBe(fallback.id);

    const doomed = await repo.createSpace({ name: "删除 itest" });
    const gone = await newItem("gone.txt", doomed.id);
    await repo.deleteSpace(doomed.id, "cascade");
    expect(await repo.getItem(gone.id)).toBeNull();
    await repo.deleteItem(archived.id);
    expect(await DbHandle.select().from(knowledgeItems).where(eq(knowledgeItems.id, archived.id))).toEqual([]);
  });

  it("library state: selecting a Space loads its items; deleting the current Space returns to the overview", async () => {
    const space = await repo.createSpace({ name: "状态 itest" });
    const one = await newItem("one.txt", space.id);
    await reloadSpaces();
    expect(getLibraryState().spaces.map((s) => s.id)).toContain(space.id);
    await selectSpace(space.id);
    expect(getLibraryState()).toMatchObject({ currentSpaceId: space.id });
    expect(getLibraryState().items.map((i) => i.id)).toEqual([one.id]);
    await deleteSpaceAndReload(space.id);
    expect(getLibraryState()).toMatchObject({ currentSpaceId: null, items: [] });
    expect(getLibraryState().spaces.map((s) => s.id)).not.toContain(space.id);
    await selectSpace(null);
    expect(getLibraryState().items).toEqual([]);
  });

  it("serves the mention block: an indexed item's text inlined, a Space counted", async () => {
    const space = await repo.createSpace({ name: "提及 itest" });
    const item = await newItem("笔记.txt", space.id);
    await repo.setExtractedText(item.id, "第一行\n第二行");
    await repo.updateIndexStatus(item.id, "done");
    const block = await buildMentionBlock(
      [
        { kind: "item", itemId: item.id, name: "笔记.txt" },
        { kind: "space", spaceId: space.id, name: "提及 itest" },
      ],
      repo,
    );
    expect(block.split("\n")).toEqual([
      "【已附加资料】",
      `- 文件: 笔记.txt (id: ${item.id} · 10 B · 已索引)`,
      "  ```",
      "  第一行",
      "  第二行",
      "  ```",
      `- Space: 提及 itest (1 个文件 · spaceId: ${space.id})`,
      "工具:`library_get(id, with_content=true)` 读未 inline 的全文 · `library_search(query)` 跨资料库找",
      "【/已附加资料】",
      "",
    ]);
  });

  it("scores passages next to the data exactly as the page did, in every stored form, best first", async () => {
    const dot = (a: Float32Array, b: Float32Array) => {
      let sum = 0;
      for (let i = 0; i < a.length; i++) sum += a[i]! * b[i]!;
      return sum;
    };
    // An unusual length keeps other files' passages out of the all-Spaces search.
    const dim = 13;
    const vectorOf = (seed: number) => toUnitVector(Array.from({ length: dim }, (_, i) => Math.sin(seed * 7.1 + i * 1.3)));
    const space = await repo.createSpace({ name: `检索-${Date.now()}` });
    const inSpace = await newItem("在空间里.txt", space.id);
    const loose = await newItem("未分类.txt", null);
    const rows: { item: typeof inSpace; position: number; vector: Float32Array; form: "blob" | "json" }[] = [];
    for (let p = 0; p < 12; p++) {
      const item = p % 3 === 0 ? loose : inSpace;
      // Two passages with the same vector tie; the one stored first comes first.
      rows.push({ item, position: p, vector: vectorOf(p === 11 ? 4 : p), form: p % 4 === 1 ? "json" : "blob" });
    }
    for (const r of rows) {
      await repo.insertChunk({
        id: `${r.item.id}_chunk_${r.position}`,
        itemId: r.item.id,
        position: r.position,
        content: `段落 ${r.position}`,
        embedding: vectorBytes(r.vector),
        dim,
        embeddingModel: "m",
        createdAt: r.position,
      });
      if (r.form === "json") {
        // The JSON text of the byte list, as older builds stored it.
        await DbHandle.update(knowledgeChunks)
          .set({ embedding: sql`${JSON.stringify(Array.from(vectorBytes(r.vector)))}` })
          .where(eq(knowledgeChunks.id, `${r.item.id}_chunk_${r.position}`));
      }
    }
    const query = vectorOf(99);
    const expectedOf = (candidates: typeof rows) =>
      candidates
        .map((r) => ({ chunkId: `${r.item.id}_chunk_${r.position}`, score: dot(query, Float32Array.from(r.vector)) }))
        .sort((a, b) => b.score - a.score);
    const knowledge = new KnowledgeQuery({ embedBatch: () => Promise.reject(new Error("unused")) });
    const all = await knowledge.queryByVector(query, { topK: 20 });
    expect(all.map((h) => ({ chunkId: h.chunkId, score: h.score }))).toEqual(expectedOf(rows));
    const tie = all.map((h) => h.position);
    expect(tie.indexOf(4)).toBe(tie.indexOf(11) - 1);
    const inside = await knowledge.queryByVector(query, { topK: 3, spaceId: space.id });
    expect(inside.map((h) => ({ chunkId: h.chunkId, score: h.score }))).toEqual(
      expectedOf(rows.filter((r) => r.item.id === inSpace.id)).slice(0, 3),
    );
    expect(inside[0]).toMatchObject({ itemId: inSpace.id, itemDisplayName: "在空间里.txt", itemSpaceId: space.id });
    expect(await knowledge.queryByVector(query)).toHaveLength(5);
    expect(await knowledge.queryByVector(vectorOf(1).slice(0, 5), { topK: 5, spaceId: space.id })).toEqual([]);
  });
});
