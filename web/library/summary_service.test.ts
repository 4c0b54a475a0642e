import { describe, expect, it } from "vitest";
import type { AiProvider, StreamChunk } from "../engine/stream_types";
import type { KnowledgeItem } from "./library_repo";
import { SummaryService } from "./summary_service";

/** One item in memory, with the summary writes it received. */
function memoryRepo(text: string) {
  const item = { id: "item_1", displayName: "a.txt", aiSummary: null, summaryStatus: "pending", indexStatus: "pending" } as unknown as KnowledgeItem;
  return {
    item,
    getItem: (id: string) => Promise.resolve(id === item.id ? { ...item } : null),
    getExtractedText: () => Promise.resolve(text),
    updateSummary: ({ summary, status }: { itemId: string; summary: string | null; status: string }) => {
      item.aiSummary = summary;
      item.summaryStatus = status;
      return Promise.resolve();
    },
  };
}

/** A model whose answer comes once `release` is called. */
function heldModel(answer: string) {
  let release!: () => void;
  const released = new Promise<void>((resolve) => (release = resolve));
  let asked!: () => void;
  const wasAsked = new Promise<void>((resolve) => (asked = resolve));
  const provider: AiProvider = {
    async *stream(): AsyncIterable<StreamChunk> {
      asked();
      await released;
      yield { kind: "text", text: answer };
      yield { kind: "stop" } as StreamChunk;
    },
  };
  return { provider, release, wasAsked };
}

describe("SummaryService", () => {
  it.each([
    ["the indexing stays on", false, { aiSummary: "一段摘要", summaryStatus: "done" }],
    ["the indexing fails for good while the model answers", true, { aiSummary: "(索引失败: 向量服务不可用)", summaryStatus: "failed" }],
  ])("stores the answer unless %s", async (_name, indexFails, expected) => {
    const repo = memoryRepo("正文");
    const model = heldModel("一段摘要");
    const service = new SummaryService(model.provider, repo);
    service.enqueue(repo.item.id);
    await model.wasAsked;
    if (indexFails) {
      repo.item.indexStatus = "failed";
      await repo.updateSummary({ itemId: repo.item.id, summary: "(索引失败: 向量服务不可用)", status: "failed" });
    }
    model.release();
    await service.whenIdle();
    expect(repo.item).toMatchObject(expected);
  });
});
