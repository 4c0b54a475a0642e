// The four library tools through the tool pipeline, over the real host's
// database, blob folder and the stand-in's embeddings.
import { beforeAll, describe, expect, it } from "vitest";
import { CitationStore } from "../engine/citations";
import { toolContext } from "../engine/tests/helpers";
import type { Tool } from "../engine/tool";
import { integrationHosts, skipReason } from "../test/hosts";
import { vectorBytes } from "../shell/db/embedding";
import { uniqueId } from "../test/unique_id";
import { zipFixture } from "../test/zip_fixture";
import { libraryHarness } from "./itest_harness";
import { KnowledgeQuery } from "./knowledge_query";
import type { Space } from "./library_repo";
import {
  createLibraryGetTool,
  createLibraryListTool,
  createLibrarySaveTool,
  createLibrarySearchTool,
} from "./library_tools";
import { shareBackend } from "../test/backend_control";

await shareBackend();

const enabled = integrationHosts() !== null;
const FOOTER =
  "---\n请在最终回答用 [^N] 引用对应来源。需要全文 → `library_get(name, with_content=true)` 或 `library_get(name, with_path=true)` + bash python 处理。";

/** The final text of a call, without the pipeline around it. */
async function direct(tool: Tool, input: Record<string, unknown>): Promise<{ text: string; isError: boolean }> {
  for await (const event of tool.call(input, toolContext())) {
    if (event.type === "final") return { text: event.content, isError: event.isError };
  }
  throw new Error("no result");
}

describe.skipIf(!enabled)(`library tools through the host${skipReason()}`, () => {
  let h: Awaited<ReturnType<typeof libraryHarness>>;
  let space: Space;
  let other: Space;
  const tools = () => {
    const query = new KnowledgeQuery(h.embeddings);
    const deps = { repo: h.repo, blobStore: h.blobs, query, extractor: h.extractor, summaries: h.summaries, indexing: h.indexing };
    return {
      search: createLibrarySearchTool(deps),
      list: createLibraryListTool(deps),
      get: createLibraryGetTool(deps),
      save: createLibrarySaveTool(deps),
    };
  };

  /** Imports a text file into a Space (null: none) and waits for its passages. */
  async function imported(name: string, content: string, spaceId: string | null) {
    const item = await h.importer.importOne({ absPath: h.file(name, content), fileName: name, targetSpaceId: spaceId });
    await h.settle();
    return item;
  }

  beforeAll(async () => {
    h = await libraryHarness();
    space = await h.repo.createSpace({ name: uniqueId("工具空间") });
    other = await h.repo.createSpace({ name: uniqueId("另一个") });
  });

  it("search: at most five hits by default, numbered from the conversation's citations, with the Space or （未分类）", async () => {
    for (let i = 0; i < 7; i++) await imported(`季度${i}.txt`, `第${i}季度的销售额与利润分析报告`, space.id);
    const loose = await imported("散件.md", "无人认领的离散数学讲义", null);
    const { search } = tools();
    const citations = new CitationStore(4);
    const run = await h.run(search, { query: "无人认领的离散数学讲义" }, toolContext({ citationStore: citations }));
    expect(run.isError).toBe(false);
    expect(run.progress).toContainEqual({ phase: "embedding", query: "无人认领的离散数学讲义" });
    const lines = run.text.split("\n");
    expect(lines[0]).toBe("找到 5 条相关内容：");
    expect(lines[2]).toBe("[^4] **散件.md** · （未分类） · 第 1 段 · 相关度 100%");
    expect(lines[3]).toBe("**无人认领的离散数学讲义**");
    expect(run.text.endsWith(FOOTER)).toBe(true);
    expect(citations.nextId).toBe(9);
    expect(citations.get(4)).toMatchObject({
      title: "散件.md",
      source: "散件.md · （未分类） · 第 1 段",
      snippet: "无人认领的离散数学讲义",
    });
    expect(citations.get(4)!.relevance).toBeCloseTo(1, 5);
    expect(loose.spaceId).toBeNull();

    const scoped = await h.run(search, { query: "第3季度的销售额", top_k: 2, space: space.name });
    expect(scoped.text.split("\n")[2]).toMatch(new RegExp(`^\\[\\^1\\] \\*\\*季度3\\.txt\\*\\* · ${space.name} · 第 1 段 · 相关度 \\d+%$`));
    expect(scoped.text.match(/^\[\^\d+\]/gm)).toHaveLength(2);
  });

  it("search highlights the query's words longest first, and reports a missing Space and an embedding failure", async () => {
    await imported("预算.txt", "2024 财务报表 的预算说明", other.id);
    const { search } = tools();
    const run = await h.run(search, { query: "财务报表 2024 预算", top_k: 1, space: other.name });
    expect(run.text.split("\n")[3]).toBe("**2024** **财务报表** 的**预算**说明");

    const missing = await h.run(search, { query: "任何东西", space: "没有这个" });
    expect(missing).toMatchObject({ isError: true, text: 'Space "没有这个" 不存在，用 library_list 查看现有 Space 列表。' });

    await h.script("/api/embedding/batch", [{ status: 400, body: { message: "embedding 未开通" } }]);
    const failed = await h.run(search, { query: "财务报表" });
    expect(failed).toMatchObject({
      isError: true,
      text: "检索失败：向量服务拒绝了这次请求(HTTP 400),请检查向量模型的配置后重试。详情:embedding 未开通\n\n（可能 embedding 未配置 / 网络问题 / 索引未完成）",
    });
    const empty = await h.run(search, { query: "   " });
    expect(empty).toMatchObject({ isError: true });
    expect(empty.text).toContain("query 不能为空");
  });

  it("search says which items were indexed with another embedding dimension and re-indexes none of them", async () => {
    const stale = await h.repo.createSpace({ name: uniqueId("旧索引") });
    const fresh = await imported("新模型.txt", "换了模型以后导入的讲义", stale.id);
    const old = await imported("旧模型.txt", "换模型以前导入的讲义", stale.id);
    const oldest = await imported("更旧.txt", "更早导入的讲义", stale.id);
    // Two items as another embedding model left them: passages of 8 and 1024 dimensions.
    for (const [item, dim] of [
      [old, 8],
      [oldest, 1024],
    ] as const) {
      await h.repo.deleteChunks(item.id);
      const embedding = vectorBytes(Float32Array.from({ length: dim }, (_, i) => (i === 0 ? 1 : 0)));
      await h.repo.insertChunk({ id: `${item.id}_chunk_0`, itemId: item.id, position: 0, content: "旧", embedding, dim, embeddingModel: "old", createdAt: 1 });
    }
    try {
      const run = await h.run(tools().search, { query: "换了模型以后导入的讲义", space: stale.name });
      const note =
        "注意：资料库里有 2 份资料的索引是用另一个 embedding 模型建的（向量 8、1024 维，当前模型 256 维），这次检索不到它们；要检索它们，需要在资料库里删除后重新导入。";
      expect(run.text.split("\n")[2]).toMatch(/^\[\^\d+\] \*\*新模型\.txt\*\*/);
      expect(run.text.match(/^\[\^\d+\]/gm)).toHaveLength(1);
      expect(run.text.endsWith(`${FOOTER}\n\n${note}`)).toBe(true);
      // Nothing was re-indexed behind the user's back.
      expect((await h.repo.listChunks(old.id)).map((c) => c.dim)).toEqual([8]);
      expect((await h.repo.getItem(old.id))?.indexStatus).toBe("done");
      // A search that finds nothing says it too; a Space without such items does not.
      await h.repo.deleteItem(fresh.id);
      const none = await h.run(tools().search, { query: "天文望远镜", space: stale.name });
      expect(none.text).toBe(`资料库里没找到与「天文望远镜」相关的内容。\n\n${note}`);
      const clean = await h.run(tools().search, { query: "天文望远镜", space: other.name });
      expect(clean.text).not.toContain("注意");
      expect(fresh.spaceId).toBe(stale.id);
    } finally {
      for (const item of [fresh, old, oldest]) await h.repo.deleteItem(item.id);
    }
  });

  it("list: the Spaces with their counts, one Space's files with size and summary, an empty Space", async () => {
    const listed = tools().list;
    const all = await h.run(listed, {});
    expect(all.text.split("\n").slice(0, 2)).toEqual(["# 资料库 — Space 列表", ""]);
    expect(all.text).toContain(`- space: ${space.name}  (7 份资料)`);

    const item = (await h.repo.listItems(other.id))[0]!;
    await h.repo.updateSummary({ itemId: item.id, summary: `  一段\n\n摘要   ${"长".repeat(200)}`, status: "done" });
    const files = await h.run(listed, { space: other.name });
    expect(files.text.split("\n")).toEqual([
      `# ${other.name}/`,
      `- file: 预算.txt · text/plain · ${item.sizeBytes} B`,
      `    摘要: ${`一段 摘要 ${"长".repeat(200)}`.slice(0, 120)}...`,
    ]);
    const bare = await h.repo.createSpace({ name: uniqueId("空的") });
    expect((await h.run(listed, { space: bare.name })).text).toBe(`# ${bare.name}/\n(空)`);
  });

  it("get: a name in two Spaces, metadata, the path of a blob, a missing blob, and text cut at 50000", async () => {
    const { get } = tools();
    const long = "文".repeat(60000);
    const a = await h.importer.importOne({ absPath: h.file("同名.txt", long), fileName: "同名.txt", targetSpaceId: space.id });
    await h.importer.importOne({ absPath: h.file("同名2.txt", "另一份"), fileName: "同名.txt", targetSpaceId: other.id });

    const ambiguous = await h.run(get, { name: "同名.txt" });
    expect(ambiguous).toMatchObject({ isError: true });
    expect(ambiguous.text.split("\n")[0]).toBe('"同名.txt" 在资料库中有 2 处重名，加 space 参数限定：');
    expect(ambiguous.text).toContain(`- space: ${space.name}`);
    expect(ambiguous.text).toContain(`- space: ${other.name}`);

    const meta = await h.run(get, { name: "同名.txt", space: other.name });
    expect(meta.text.split("\n")).toEqual([
      "# 同名.txt",
      `- space: ${other.name}`,
      "- mime: text/plain",
      "- size: 9 B",
      "",
      "---",
      "获取全文:传 `with_content=true` 再调一次。需要物理路径(用 bash python 处理):传 `with_path=true`。",
    ]);

    // The tool's own text: the pipeline shortens a result above the tool's 50000-character limit.
    const full = await direct(get, { name: "同名.txt", space: space.name, with_content: true, with_path: true });
    const blob = (await h.blobs.getFile(a.blobHash))!;
    const lines = full.text.split("\n");
    // The import's summary job runs on by itself: its section stands before the path once it
    // is done, so the sections are found by their headings.
    const at = lines.indexOf("## 物理路径(只读)");
    expect(at).toBeGreaterThan(3);
    expect(lines.slice(at - 1, at + 3)).toEqual(["", "## 物理路径(只读)", `path: ${blob}`, `用法示例:bash → python -c "open('${blob}', 'rb').read()"`]);
    expect(lines.slice(at + 3, at + 5)).toEqual(["", "## 全文（提取后纯文本）"]);
    expect(lines[at + 5]).toHaveLength(50000);
    expect(lines.slice(at + 6)).toEqual(["", "[已截断: 全文 60000 字符,超过 50000。改用 with_path=true 拿物理路径,在 bash 里用 python 分片读]"]);

    const ghost = await h.repo.insertItem({ displayName: "幽灵.pdf", blobHash: "0f".repeat(32), mimeType: "application/pdf", sizeBytes: 1024, spaceId: other.id });
    const missing = await h.run(get, { name: "幽灵.pdf", with_path: true, with_content: true });
    expect(missing.isError).toBe(false);
    expect(missing.text.split("\n")).toEqual([
      "# 幽灵.pdf",
      `- space: ${other.name}`,
      "- mime: application/pdf",
      "- size: 1.0 KB",
      "",
      `[无法解析物理路径:blob 缺失或未落盘 (blobHash=${ghost.blobHash})]`,
      "",
      "## 全文",
      "[未提取或不支持的文件类型 mime=application/pdf。改用 with_path=true 拿物理路径,在 bash 里用 python 处理]",
    ]);
    expect((await h.run(get, { name: "没有.txt" })).text).toBe(
      '资料库里没有 "没有.txt"。用 library_list 看现有目录，或 library_search 查相关内容。',
    );
  });

  it("save: archives an output from its local file, skips unknown names, keeps one item per name, reports a foreign-key failure", async () => {
    const { save } = tools();
    const conversationId = uniqueId("conv_save");
    const ctx = () => toolContext({ conversationId });
    const local = h.file("结论.md", "# 结论\n\n归档后可以检索到的结论文字");
    await h.repo.insertItem({
      displayName: "结论.md",
      blobHash: "",
      mimeType: "text/markdown",
      sizeBytes: 10,
      category: "outputs",
      sourceConversationId: conversationId,
      localPath: local,
    });

    const first = await h.run(save, { file_names: ["结论.md", "不存在.csv"] }, ctx());
    expect(first.isError).toBe(false);
    expect(first.progress).toContainEqual({ phase: "archiving", count: 2 });
    expect(first.text.split("\n")).toEqual([
      "已归档 1 个产物到资料库（默认 Space）",
      "  ✓ 结论.md",
      "跳过 1 个：",
      "  - 不存在.csv（产物中找不到此文件）",
      "",
      "摘要 + 向量索引会在后台闲时跑（主对话 / agent / 用户交互时让位）。",
    ]);
    await h.settle();
    const home = await h.repo.ensureDefaultSpace();
    const inLibrary = (await h.repo.listItems(home.id)).filter((i) => i.displayName === "结论.md");
    expect(inLibrary).toHaveLength(1);
    expect(inLibrary[0]).toMatchObject({ category: "library", indexStatus: "done", mimeType: "text/markdown" });
    expect(await h.blobs.getFile(inLibrary[0]!.blobHash)).not.toBeNull();

    await h.run(save, { file_names: ["结论.md"] }, ctx());
    expect((await h.repo.listItems(home.id)).filter((i) => i.displayName === "结论.md")).toHaveLength(1);

    const nothing = await h.run(save, { file_names: ["外人.txt"] }, ctx());
    expect(nothing.text).toBe("已归档 0 个产物到资料库（默认 Space）\n跳过 1 个：\n  - 外人.txt（产物中找不到此文件）");

    const foreign = await h.run(save, { file_names: ["结论.md"], space_id: "space_0_none" }, ctx());
    expect(foreign.isError).toBe(false);
    expect(foreign.text.split("\n").slice(0, 3)).toEqual([
      "已归档 0 个产物到资料库（space_id=space_0_none）",
      "失败 1 个：",
      "  - 结论.md（FOREIGN KEY constraint failed）",
    ]);

    // An office package the size check refuses ends as the importer ends it: failed, with the reason.
    const entries = Array.from({ length: 10_001 }, (_, i) => ({ name: `e/${i}.bin`, data: new Uint8Array(0), stored: true }));
    const refusedPath = h.file("表格.xlsx", new Uint8Array(zipFixture(entries)));
    await h.repo.insertItem({
      displayName: "表格.xlsx",
      blobHash: "",
      mimeType: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      sizeBytes: 10,
      category: "outputs",
      sourceConversationId: conversationId,
      localPath: refusedPath,
    });
    await h.run(save, { file_names: ["表格.xlsx"] }, ctx());
    await h.settle();
    const refused = (await h.repo.listItems(home.id)).find((i) => i.displayName === "表格.xlsx");
    expect(refused).toMatchObject({
      indexStatus: "failed",
      summaryStatus: "failed",
      aiSummary: "(提取失败: XLSX 抽取失败:文件包含的条目过多:共 10001 个,超过上限 10000 个,已拒绝读取)",
    });

    const tooMany = await h.run(save, { file_names: Array.from({ length: 51 }, (_, i) => `${i}.txt`) }, ctx());
    expect(tooMany).toMatchObject({ isError: true });
    expect(tooMany.text).toContain("一次最多 50 个；超过就让用户手选，不要全入库");
  });
});
