// The memory store against the real host: rows in its database, topic files and
// "MEMORY.md" in a memory folder of its own per test (a user id of its own).
import { eq, sql } from "drizzle-orm";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fs } from "../platform";
import { DbHandle, openDatabase } from "../shell/db/handle";
import { appMeta, memories } from "../shell/db/schema";
import { integrationHosts, skipReason } from "../test/hosts";
import { uniqueId } from "../test/unique_id";
import { EMBEDDING_DIM_KEY, MemoryRepo, otherDimensionNote } from "./memory_repo";
import { hostMemoryFs, parseTopicFile, type MemoryFs } from "./topic_files";
import type { MemoryRecord } from "./types";

const enabled = integrationHosts() !== null;

function record(fields: Partial<MemoryRecord> & { name: string }, repo: MemoryRepo): MemoryRecord {
  const now = Date.now();
  return {
    id: repo.newId(),
    description: "说明",
    type: "user",
    content: "正文",
    pinned: false,
    createdAt: now,
    updatedAt: now,
    embedding: null,
    dim: null,
    embeddingModel: null,
    filePath: null,
    ...fields,
  };
}

async function rowOf(id: string) {
  return DbHandle.select().from(memories).where(eq(memories.id, id)).get();
}

describe.skipIf(!enabled)(`memory store through the host${skipReason()}`, () => {
  let repo: MemoryRepo;
  let folder: string;

  beforeAll(async () => {
    await openDatabase();
  });
  beforeEach(async () => {
    // The memories table has no user column: this file owns it while it runs.
    await DbHandle.delete(memories);
    repo = new MemoryRepo();
    repo.setUserId(uniqueId("itest_user"));
    folder = (await repo.folderPath())!;
  });
  afterEach(() => vi.restoreAllMocks());

  const save = async (fields: Partial<MemoryRecord> & { name: string }) => {
    const r = record(fields, repo);
    await repo.save(r);
    return r;
  };
  const readFile = (relative: string) => fs.readTextFile(`${folder}/${relative}`);

  it.each([
    ["??..", "topics/memory.md"],
    ['a/b\\c:d*e?f"g<h>i|j', "topics/a-b-c-d-e-f-g-h-i-j.md"],
    [" ..制表\t名\u0001字.. ", "topics/制表名字.md"],
    ["--a---b-", "topics/-a-b-.md"],
    ["x".repeat(81), `topics/${"x".repeat(80)}.md`],
  ])("the name %j is written to %s", async (name, expected) => {
    const saved = await save({ name });
    expect(saved.filePath).toBe(expected);
    expect(await fs.exists(`${folder}/${expected}`)).toBe(true);
    expect((await rowOf(saved.id))!.filePath).toBe(expected);
  });

  it("two names that sanitize alike get <name>.md and <name>__<id>.md", async () => {
    const first = await save({ name: "周报:格式" });
    const second = await save({ name: "周报*格式" });
    expect(first.filePath).toBe("topics/周报-格式.md");
    expect(second.filePath).toBe(`topics/周报-格式__${second.id}.md`);
    // A later save of the first keeps its own path.
    await repo.save({ ...first, content: "改过" });
    expect((await repo.get(first.id))!).toMatchObject({ filePath: "topics/周报-格式.md", content: "改过" });
  });

  it("another user's memory never shares a file with a new one of a name that sanitizes alike", async () => {
    const first = await save({ name: "a/b", content: "第一位用户的正文" });
    expect(first.filePath).toBe("topics/a-b.md");
    repo.setUserId(uniqueId("itest_other"));
    const otherFolder = (await repo.folderPath())!;
    const second = await save({ name: "a:b", content: "第二位用户的正文" });
    expect(second.filePath).toBe(`topics/a-b__${second.id}.md`);
    // The first memory's file is missing in this folder: its row's text is read, and deleting it leaves the other file.
    expect((await repo.get(first.id))!.content).toBe("第一位用户的正文");
    await repo.delete(first.id);
    expect((await repo.get(second.id))!.content).toBe("第二位用户的正文");
    expect(await fs.exists(`${otherFolder}/${second.filePath}`)).toBe(true);
  });

  it("a deletion before any user is set removes the topic file, so the first turn does not bring it back", async () => {
    const userId = repo.userId!;
    const saved = await save({ name: "要删的", content: "删掉的正文" });
    expect(await fs.exists(`${folder}/${saved.filePath}`)).toBe(true);
    await vi.waitFor(async () => expect(await readFile("MEMORY.md")).toContain("要删的"));
    // A new start: the store has no user until the first turn.
    const fresh = new MemoryRepo({ currentUser: () => userId });
    expect(fresh.userId).toBeNull();
    await fresh.delete(saved.id);
    expect(await fs.exists(`${folder}/${saved.filePath}`)).toBe(false);
    // The index of that folder no longer lists it either.
    await vi.waitFor(async () => expect(await readFile("MEMORY.md")).not.toContain("要删的"));
    await fresh.startForUser(userId);
    expect(await fresh.get(saved.id)).toBeNull();
    expect(await fresh.listAll()).toEqual([]);
  });

  it("keeps 1000 characters and a marker in the row and the whole text in the file", async () => {
    const content = "长".repeat(1500);
    const saved = await save({ name: "长文", content });
    const row = await rowOf(saved.id);
    expect(row!.content).toBe(`${"长".repeat(1000)}\n…[已截断,全文见 topics/长文.md]`);
    expect((await repo.get(saved.id))!.content).toBe(content);
  });

  it("reads a hand-edited body back, but not header edits", async () => {
    const saved = await save({ name: "手改", content: "原来的正文" });
    const text = await readFile(saved.filePath!);
    await fs.writeTextFile(`${folder}/${saved.filePath}`, text.replace("name: 手改", "name: 别名").replace("原来的正文", "用户改过的正文\n第二行"));
    const read = await repo.get(saved.id);
    expect(read).toMatchObject({ name: "手改", content: "用户改过的正文\n第二行" });
    // A file that is not a topic file any more leaves the row's content in use.
    await fs.writeTextFile(`${folder}/${saved.filePath}`, "随手写的笔记");
    expect((await repo.get(saved.id))!.content).toBe("原来的正文");
  });

  it("round-trips quoted header values", async () => {
    const cases = [
      { name: "中文名字", description: "" },
      { name: 'say "hi"', description: "back\\slash \\\" mix" },
      { name: "snake_case-1", description: "含 空格 和，标点" },
    ];
    for (const c of cases) {
      const saved = await save({ ...c, type: "teaching", pinned: true });
      const text = await readFile(saved.filePath!);
      expect(text.startsWith(`---\nid: ${saved.id}\n`)).toBe(true);
      expect(parseTopicFile(text)).toMatchObject({ ...c, id: saved.id, type: "teaching", pinned: true, content: "正文" });
    }
    expect(await readFile("topics/中文名字.md")).toContain('name: 中文名字\ndescription: ""\ntype: teaching\n');
  });

  it("writes MEMORY.md: the empty text, then types grouped with pinned first", async () => {
    await repo.refreshIndex();
    expect(await readFile("MEMORY.md")).toBe(
      "# 我的长期记忆\n\n*（当前还没有 memory。AI 会在你明确表达偏好/项目背景/工作习惯时自动保存。）*\n",
    );
    const a = await save({ name: "甲", type: "teaching", description: "甲说明" });
    await save({ name: "乙", type: "user", description: "乙说明" });
    const c = await save({ name: "丙", type: "teaching", description: "丙说明" });
    await repo.setPinned(a.id, true);
    await repo.refreshIndex();
    const index = await readFile("MEMORY.md");
    const body = index.slice(index.indexOf("## "));
    expect(body).toBe(
      [
        "## 工作流（2）",
        "",
        "- [📌 甲](./topics/甲.md) — 甲说明",
        `- [丙](./${c.filePath}) — 丙说明`,
        "",
        "## 关于我（1）",
        "",
        "- [乙](./topics/乙.md) — 乙说明",
        "",
      ].join("\n"),
    );
  });

  it("index rewrites run one at a time, and the file ends with the newest memories", async () => {
    // The first rewrite is held in its write; the second save's rewrite must wait for it
    // (before, both wrote the file at once: a reader saw it empty, a slow stale one won).
    let inFlight = 0;
    let most = 0;
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    let indexWrites = 0;
    const rewrites: string[] = [];
    const files: MemoryFs = {
      ...hostMemoryFs,
      writeTextFile: async (p, c) => {
        if (!p.endsWith("/MEMORY.md")) return hostMemoryFs.writeTextFile(p, c);
        indexWrites++;
        inFlight++;
        most = Math.max(most, inFlight);
        if (indexWrites === 1) await held;
        try {
          await hostMemoryFs.writeTextFile(p, c);
        } finally {
          inFlight--;
        }
      },
    };
    const serial = new MemoryRepo({ files, onIndexRewrite: (event) => rewrites.push(event) });
    serial.setUserId(repo.userId);
    await serial.save(record({ name: "先" }, serial));
    await vi.waitFor(() => expect(indexWrites).toBe(1));
    // The second save has asked for its rewrite by the time it answers: a rewrite that did
    // not wait for the held one has begun by now.
    await serial.save(record({ name: "后" }, serial));
    expect(rewrites).toEqual(["start"]);
    release();
    await serial.refreshIndex();
    expect(rewrites).toEqual(["start", "end", "start", "end", "start", "end"]);
    expect(most).toBe(1);
    const index = await readFile("MEMORY.md");
    expect(index).toContain("[先]");
    expect(index).toContain("[后]");
  });

  it("setPinned keeps the row's updated_at and rewrites the file's flag", async () => {
    const saved = await save({ name: "置顶" });
    const before = (await rowOf(saved.id))!.updatedAt;
    const listener = vi.fn();
    repo.subscribe(listener);
    await repo.setPinned(saved.id, true);
    expect((await rowOf(saved.id))!).toMatchObject({ pinned: true, updatedAt: before });
    expect(await readFile(saved.filePath!)).toContain("pinned: true");
    expect(listener).toHaveBeenCalledTimes(1);
    expect((await repo.listPinned()).map((m) => m.id)).toEqual([saved.id]);
  });

  it("listRecent answers the newest memories, in the order of the full list", async () => {
    for (const [i, name] of ["甲", "乙", "丙", "丁"].entries()) {
      const saved = await save({ name });
      await DbHandle.update(memories).set({ updatedAt: 1_000 + (i % 2) * 10 + i }).where(eq(memories.id, saved.id));
    }
    // updated_at: 甲 1000, 乙 1011, 丙 1002, 丁 1013
    expect((await repo.listRecent(2)).map((m) => m.name)).toEqual(["丁", "乙"]);
    expect((await repo.listRecent(10)).map((m) => m.id)).toEqual((await repo.listAll()).map((m) => m.id));
  });

  it("a listener that throws is logged and the others still hear every change; a removed one hears none", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const heard: string[] = [];
    repo.subscribe(() => {
      throw new Error("坏的监听");
    });
    repo.subscribe(() => heard.push("after"));
    const removed = repo.subscribe(() => heard.push("removed"));
    removed();
    const saved = await save({ name: "通知" });
    await repo.setPinned(saved.id, true);
    await repo.delete(saved.id);
    expect(heard).toEqual(["after", "after", "after"]);
    expect(warn).toHaveBeenCalledWith("[MemoryRepo] listener 抛错:", expect.any(Error));
  });

  it("searches by cosine similarity and never matches a vector of another length", async () => {
    const near = await save({ name: "近" });
    const far = await save({ name: "远" });
    const other = await save({ name: "四维" });
    await repo.setEmbedding(near.id, [1, 0.1, 0], "emb");
    await repo.setEmbedding(far.id, [0, 0, 5], "emb");
    await repo.setEmbedding(other.id, [1, 0, 0, 0], "emb");
    const hits = await repo.vectorSearch([2, 0, 0], 10);
    expect(hits.map((h) => h.memory.name)).toEqual(["近", "远"]);
    expect(hits[0]!.score).toBeCloseTo(1 / Math.sqrt(1.01), 5);
    expect(hits[0]!.memory).toMatchObject({ dim: 3, embeddingModel: "emb" });
    expect(Array.from(hits[0]!.memory.embedding!)).toEqual([1, Math.fround(0.1), 0]);
    expect(await repo.vectorSearch([2, 0, 0], 1)).toHaveLength(1);
    expect(await repo.vectorSearch([], 5)).toEqual([]);
    expect((await repo.vectorSearch([0, 0, 0, 1], 5)).map((h) => h.memory.name)).toEqual(["四维"]);
  });

  it("names the memories a search by the current dimension cannot reach, and keeps that dimension across a restart", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await DbHandle.delete(appMeta).where(eq(appMeta.key, EMBEDDING_DIM_KEY));
    repo = new MemoryRepo();
    repo.setUserId(uniqueId("itest_user"));
    expect(await repo.dimensionReport()).toBeNull();
    const embedded: [string, number[]][] = [
      ["旧甲", [1, 0, 0, 0]],
      ["旧乙", [0, 1, 0, 0]],
      ["更旧", [1, 0]],
      ["当前", [1, 0, 0]],
    ];
    for (const [name, vector] of embedded) await repo.setEmbedding((await save({ name })).id, vector, "emb");
    await save({ name: "还没向量" });

    expect((await repo.vectorSearch([2, 0, 0], 10)).map((h) => h.memory.name)).toEqual(["当前"]);
    const report = { dim: 3, others: [{ dim: 2, memories: 1 }, { dim: 4, memories: 2 }] };
    expect(await repo.dimensionReport()).toEqual(report);
    expect(warn).toHaveBeenCalledWith(`[MemoryRepo] ${otherDimensionNote(report)}`);
    expect(otherDimensionNote(report)).toContain("有 3 条记忆是用另一个 embedding 模型建的（向量 2、4 维，当前模型 3 维）");
    // The listeners hear of a change of dimension, not of every search.
    let heard = 0;
    repo.subscribe(() => heard++);
    await repo.vectorSearch([0, 1, 0], 10);
    expect(heard).toBe(0);
    await repo.vectorSearch([0, 0, 0, 0, 1], 10);
    expect(heard).toBe(1);
    await repo.vectorSearch([2, 0, 0], 10);
    expect(heard).toBe(2);

    const restarted = new MemoryRepo();
    expect(await restarted.dimensionReport()).toEqual(report);
    // Nothing was re-embedded.
    expect((await rowOf((await repo.findByName("旧甲"))!.id))!.dim).toBe(4);
  });

  it("scores next to the data exactly as the page did, over stored BLOBs and older text forms", async () => {
    // The loop the page ran before the host's connection scored the rows.
    const unitOf = (v: ArrayLike<number>) => {
      const out = Float32Array.from(v);
      let sum = 0;
      for (let i = 0; i < out.length; i++) sum += out[i]! * out[i]!;
      if (sum === 0) return out;
      const norm = Math.sqrt(sum);
      for (let i = 0; i < out.length; i++) out[i] = out[i]! / norm;
      return out;
    };
    const cosine = (a: ArrayLike<number>, b: ArrayLike<number>) => {
      const u = unitOf(a);
      const q = unitOf(b);
      let score = 0;
      for (let i = 0; i < u.length; i++) score += u[i]! * q[i]!;
      return score;
    };
    const bytesOf = (v: number[]) => Array.from(new Uint8Array(Float32Array.from(v).buffer));
    const query = [0.31, -0.7, 0.05, 0.9, -0.12];
    const vectors: Record<string, number[]> = {
      blob: [0.3, -0.69, 0.06, 0.88, -0.1],
      jsonText: [-0.2, 0.5, 0.1, 0.3, 0.9],
      base64: [0.1, 0.1, 0.1, 0.1, 0.1],
      tieA: [1, 2, 3, 4, 5],
      tieB: [1, 2, 3, 4, 5],
      zero: [0, 0, 0, 0, 0],
      longer: [0.3, -0.7, 0.05, 0.9, -0.12, 7],
    };
    const ids: Record<string, string> = {};
    for (const [name, v] of Object.entries(vectors)) {
      const saved = await save({ name });
      ids[name] = saved.id;
      await repo.setEmbedding(saved.id, v, "emb");
    }
    // Rows written by older builds: the JSON text of the byte list, and Base64 text.
    await DbHandle.update(memories)
      .set({ embedding: sql`${JSON.stringify(bytesOf(vectors.jsonText!))}` })
      .where(eq(memories.id, ids.jsonText!));
    await DbHandle.update(memories)
      .set({ embedding: sql`${Buffer.from(Float32Array.from(vectors.base64!).buffer).toString("base64")}` })
      .where(eq(memories.id, ids.base64!));
    const hits = await repo.vectorSearch(query, 10);
    const expected = Object.entries(vectors)
      .filter(([, v]) => v.length === query.length)
      .map(([name, v]) => ({ name, score: cosine(v, query) }))
      .sort((a, b) => b.score - a.score);
    expect(hits.map((h) => ({ name: h.memory.name, score: h.score }))).toEqual(expected);
    expect(hits.findIndex((h) => h.memory.name === "tieA")).toBe(hits.findIndex((h) => h.memory.name === "tieB") - 1);
    expect(hits.find((h) => h.memory.name === "jsonText")!.memory.embedding).toEqual(Float32Array.from(vectors.jsonText!));
    expect((await repo.vectorSearch(query, 2)).map((h) => h.memory.name)).toEqual(expected.slice(0, 2).map((e) => e.name));
  });

  it("deletes the row and its file", async () => {
    const saved = await save({ name: "要删的" });
    await repo.delete(saved.id);
    expect(await rowOf(saved.id)).toBeUndefined();
    expect(await fs.exists(`${folder}/${saved.filePath}`)).toBe(false);
  });

  it("a failed file write keeps the row, and the next save writes the file", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    let failing = true;
    const files: MemoryFs = {
      ...hostMemoryFs,
      writeTextFile: (p, c) => (failing && p.includes("/topics/") ? Promise.reject(new Error("disk full")) : hostMemoryFs.writeTextFile(p, c)),
    };
    const flaky = new MemoryRepo({ files });
    flaky.setUserId(repo.userId);
    const r = record({ name: "写不出", content: "x".repeat(1200) }, flaky);
    await flaky.save(r);
    expect(console.warn).toHaveBeenCalledWith("[MemoryRepo] 写文件失败,仅写 SQLite:", expect.any(Error));
    expect((await rowOf(r.id))!.filePath).toBe("topics/写不出.md");
    expect((await flaky.get(r.id))!.content).toBe(`${"x".repeat(1000)}\n…[已截断,全文见 topics/写不出.md]`);
    failing = false;
    await flaky.save(r);
    expect((await flaky.get(r.id))!.content).toBe("x".repeat(1200));
  });

  it("an unreadable topic file is logged and the row's text read in its place", async () => {
    const saved = await save({ name: "读不了", content: "行里的正文" });
    await fs.writeTextFile(`${folder}/${saved.filePath}`, (await readFile(saved.filePath!)).replace("行里的正文", "文件里的正文"));
    expect((await repo.get(saved.id))!.content).toBe("文件里的正文");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const unreadable = new MemoryRepo({ files: { ...hostMemoryFs, readTextFile: () => Promise.reject(new Error("EACCES")) } });
    unreadable.setUserId(repo.userId);
    expect((await unreadable.get(saved.id))!.content).toBe("行里的正文");
    expect(warn).toHaveBeenCalledWith("[memory-files] 读 topics/读不了.md 失败:", expect.any(Error));
  });

  it("at a fresh store's first start for a user, writes files for rows without one and imports hand-made topic files", async () => {
    const user = repo.userId!;
    const rowsOnly = new MemoryRepo();
    const unpathed = record({ name: "无文件" }, rowsOnly);
    await rowsOnly.save(unpathed);
    expect(unpathed.filePath).toBeNull();

    await fs.mkdir(`${folder}/topics`, { recursive: true });
    await fs.writeTextFile(
      `${folder}/topics/手写.md`,
      '\uFEFF---\r\nid: mem_hand_1\r\nname: "手写 记忆"\r\ntype: subject\r\npinned: true\r\ncreatedAt: 0\r\n---\r\n\r\n  手写的正文  \r\n',
    );
    await fs.writeTextFile(`${folder}/topics/无id.md`, "---\nname: 无 id\n---\n\n正文\n");
    await fs.writeTextFile(`${folder}/topics/notes.txt`, "不是 md");

    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const fresh = new MemoryRepo();
    await fresh.startForUser(user);
    expect(info).toHaveBeenCalledWith("[MemoryRepo] 迁移完成: 1 条 memory 已写出到 topics/*.md");
    expect(info).toHaveBeenCalledWith("[MemoryRepo] 从文件 import 1 条 memory");
    const hand = await fresh.get("mem_hand_1");
    expect(hand).toMatchObject({ name: "手写 记忆", type: "subject", pinned: true, content: "手写的正文", filePath: "topics/手写.md" });
    expect(hand!.createdAt).toBeGreaterThan(0);
    expect((await fresh.get(unpathed.id))!.filePath).toBe("topics/无文件.md");
    expect((await fresh.listAll()).map((m) => m.name).sort()).toEqual(["手写 记忆", "无文件"].sort());
    expect(await readFile("MEMORY.md")).toContain("- [📌 手写 记忆](./topics/手写.md)");
    // Once per user and store: a second start changes nothing.
    info.mockClear();
    await fresh.startForUser(user);
    expect(info).not.toHaveBeenCalled();
  });
});
