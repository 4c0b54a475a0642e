// The indexing and summary queues against the real host's database and the
// stand-in's embedding and model endpoints, with the failures scripted.
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { integrationHosts, skipReason } from "../test/hosts";
import { libraryHarness } from "./itest_harness";
import { LibraryRepo, type KnowledgeChunk } from "./library_repo";
import { shareBackend } from "../test/backend_control";

await shareBackend();

const enabled = integrationHosts() !== null;

/** A repository whose second passage insert fails once. */
class FlakyInsertRepo extends LibraryRepo {
  inserts = 0;
  override async insertChunk(chunk: KnowledgeChunk): Promise<void> {
    this.inserts += 1;
    if (this.inserts === 2) throw new Error("disk full (scripted)");
    await super.insertChunk(chunk);
  }
}

/** Three paragraphs long enough to be three passages. */
const THREE_PASSAGES = ["甲".repeat(300), "乙".repeat(300), "丙".repeat(300)].join("\n\n");

function unitLength(bytes: Uint8Array): number {
  const v = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
  return Math.sqrt(v.reduce((s, x) => s + x * x, 0));
}

describe.skipIf(!enabled)(`library queues through the host${skipReason()}`, () => {
  const flaky = new FlakyInsertRepo();
  let h: Awaited<ReturnType<typeof libraryHarness>>;

  beforeAll(async () => {
    h = await libraryHarness({ repo: flaky });
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  async function itemWithText(name: string, text: string | null) {
    const item = await h.repo.insertItem({ displayName: name, blobHash: "", mimeType: "text/plain", sizeBytes: 1, spaceId: null });
    if (text !== null) await h.repo.setExtractedText(item.id, text);
    return item;
  }

  it("an answer with fewer vectors than passages is tried three times, then the item is failed", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const item = await itemWithText("short.txt", THREE_PASSAGES);
    const before = (await h.backendRequests("/api/embedding/batch")).length;
    await h.script("/api/embedding/batch", [{ status: 200, body: { data: { vectors: [[1, 0]], dimension: 2, model: "m" } } }], {
      times: 3,
    });
    h.indexing.enqueue(item.id);
    await h.indexing.whenIdle();
    expect((await h.backendRequests("/api/embedding/batch")).length - before).toBe(3);
    // An item that cannot be searched shows no summary as ready: the reason takes its place.
    expect(await h.repo.getItem(item.id)).toMatchObject({
      indexStatus: "failed",
      aiSummary: "(索引失败: embedding 数量不匹配:期望 3,实际 1)",
      summaryStatus: "failed",
    });
    expect(await h.repo.countChunks(item.id)).toBe(0);
    const final = warn.mock.calls.find((c) => String(c[0]).startsWith(`[IndexingService] item=${item.id} 最终失败(3 次):`));
    expect(String(final?.[1])).toContain("embedding 数量不匹配:期望 3,实际 1");
  });

  it("an error reply is retried, and the next attempt indexes with unit vectors of the reported dimension", async () => {
    const item = await itemWithText("retry.txt", THREE_PASSAGES);
    await h.script("/api/embedding/batch", [{ status: 400, body: { message: "坏请求" } }]);
    flaky.inserts = 10;
    h.indexing.enqueue(item.id);
    await h.indexing.whenIdle();
    const chunks = await h.repo.listChunks(item.id);
    expect(chunks.map((c) => [c.id, c.position, c.dim])).toEqual([0, 1, 2].map((i) => [`${item.id}_chunk_${i}`, i, 256]));
    for (const c of chunks) expect(unitLength(c.embedding!)).toBeCloseTo(1, 5);
    expect(chunks[1]!.createdAt - chunks[0]!.createdAt).toBe(1);
    expect(await h.repo.getItem(item.id)).toMatchObject({ indexStatus: "done" });
  });

  it("an insert failing part-way is cleaned up, so the next attempt stores every passage", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const item = await itemWithText("flaky.txt", THREE_PASSAGES);
    flaky.inserts = 0;
    h.indexing.enqueue(item.id);
    await h.indexing.whenIdle();
    expect((await h.repo.listChunks(item.id)).map((c) => c.position)).toEqual([0, 1, 2]);
    expect(await h.repo.getItem(item.id)).toMatchObject({ indexStatus: "done" });
    expect(warn).not.toHaveBeenCalledWith(expect.stringContaining("最终失败"), expect.anything());
  });

  it("without text the index fails at once; an item with passages is only confirmed", async () => {
    const bare = await itemWithText("bare.txt", null);
    const indexed = await itemWithText("again.txt", "已经切过的文本");
    flaky.inserts = 10;
    h.indexing.enqueue(indexed.id);
    await h.indexing.whenIdle();
    const before = (await h.backendRequests("/api/embedding/batch")).length;
    h.indexing.enqueue(bare.id);
    h.indexing.enqueue(indexed.id);
    await h.indexing.whenIdle();
    expect((await h.backendRequests("/api/embedding/batch")).length).toBe(before);
    expect(await h.repo.getItem(bare.id)).toMatchObject({ indexStatus: "failed" });
    expect(await h.repo.getItem(indexed.id)).toMatchObject({ indexStatus: "done" });
    expect(await h.repo.countChunks(indexed.id)).toBe(1);
  });

  it("summaries: no text, an error chunk, and the request of a long text", async () => {
    const empty = await itemWithText("empty.txt", "  ");
    const broken = await itemWithText("broken.txt", "有内容");
    const long = await itemWithText("长文.txt", "字".repeat(8000) + "尾".repeat(123));
    await h.script("/api/aiproxy/stream", [{ text: "半句" }, { error: { code: "overloaded", message: "服务繁忙" } }], {
      kind: "library_summary",
      match: { bodyContains: "broken.txt" },
    });
    const since = (await h.backendRequests("/api/aiproxy/stream")).length;
    for (const item of [empty, broken, long]) h.summaries.enqueue(item.id);
    await h.summaries.whenIdle();
    expect(await h.repo.getItem(empty.id)).toMatchObject({ aiSummary: "(无可摘要正文)", summaryStatus: "failed" });
    expect(await h.repo.getItem(broken.id)).toMatchObject({ aiSummary: "AI 摘要失败:服务繁忙", summaryStatus: "failed" });
    const done = await h.repo.getItem(long.id);
    expect(done?.summaryStatus).toBe("done");
    expect(done?.aiSummary).not.toBe("");

    const sent = (await h.backendRequests("/api/aiproxy/stream")).slice(since);
    expect(sent.map((r) => r.kind)).toEqual(["library_summary", "library_summary"]);
    const body = sent[1]!.body as { modelId: string; temperature: number; maxOutputTokens: number; messages: { content: string }[] };
    expect(body).toMatchObject({ modelId: "deepseek-v4-flash", temperature: 0.3, maxOutputTokens: 300 });
    expect(body.messages).toHaveLength(1);
    const prompt = body.messages[0]!.content;
    expect(prompt.startsWith("请为下面这份资料写一段简短摘要(80-150 字)")).toBe(true);
    expect(prompt).toContain("\n文件名:长文.txt\n正文:\n");
    expect(prompt.endsWith(`${"字".repeat(8000)}\n\n[...后续 123 字省略]`)).toBe(true);
  });
});
