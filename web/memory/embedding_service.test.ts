import { describe, expect, it } from "vitest";
import { MemoryEmbeddingService, type MemoryEmbedder } from "./embedding_service";
import { memory } from "./fake_memory_store";
import type { MemoryRecord } from "./types";

function setup(records: MemoryRecord[], answer: MemoryEmbedder["embedBatch"]) {
  const rows = new Map(records.map((r) => [r.id, r]));
  const stored: { id: string; vector: number[]; model: string }[] = [];
  const asked: string[][] = [];
  const repo = {
    get: (id: string) => Promise.resolve(rows.get(id) ?? null),
    setEmbedding: (id: string, vector: ArrayLike<number>, model: string) => {
      stored.push({ id, vector: Array.from(vector), model });
      return Promise.resolve();
    },
  };
  const client: MemoryEmbedder = {
    embedBatch: (texts) => {
      asked.push([...texts]);
      return answer(texts);
    },
  };
  return { service: new MemoryEmbeddingService(repo, client), stored, asked };
}

const oneVector = () => Promise.resolve({ vectors: [[0.5, 0.25]], model: "emb-1" });

describe("memory embeddings", () => {
  it("embeds the non-empty name, description and content, one line each, and stores vector and model", async () => {
    const m = memory({ name: "写作风格", description: "", content: "结论先行" });
    const { service, stored, asked } = setup([m], oneVector);
    await service.embedOne(m.id);
    expect(asked).toEqual([["写作风格\n结论先行"]]);
    expect(stored).toEqual([{ id: m.id, vector: [0.5, 0.25], model: "emb-1" }]);
  });

  it.each([
    ["a missing memory", "mem_none", oneVector],
    ["one that has an embedding", "with", oneVector],
    ["blank text", "blank", oneVector],
  ])("asks nothing for %s", async (_label, id, answer) => {
    const records = [
      memory({ id: "with", name: "有向量", embedding: Float32Array.from([1]), dim: 1 }),
      memory({ id: "blank", name: " ", description: "", content: "" }),
    ];
    const { service, stored, asked } = setup(records, answer);
    await service.embedOne(id);
    expect(asked).toEqual([]);
    expect(stored).toEqual([]);
  });

  it.each([
    ["a failing request", () => Promise.reject(new Error("503"))],
    ["no vector", () => Promise.resolve({ vectors: [], model: "emb-1" })],
    ["an empty vector", () => Promise.resolve({ vectors: [[]], model: "emb-1" })],
  ])("%s leaves the memory without an embedding and throws nothing", async (_label, answer) => {
    const m = memory({ name: "某条" });
    const { service, stored } = setup([m], answer);
    await expect(service.embedOne(m.id)).resolves.toBeUndefined();
    expect(stored).toEqual([]);
  });

  it("runs one job per memory at a time, and a later schedule embeds again", async () => {
    const m = memory({ name: "某条" });
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const { service, asked } = setup([m], async () => {
      await gate;
      return oneVector();
    });
    service.scheduleEmbed(m.id);
    service.scheduleEmbed(m.id);
    const job = service.pending(m.id)!;
    expect(job).toBeDefined();
    release();
    await job;
    expect(asked).toHaveLength(1);
    expect(service.pending(m.id)).toBeUndefined();
    service.scheduleEmbed(m.id);
    await service.pending(m.id);
    expect(asked).toHaveLength(2);
  });
});
