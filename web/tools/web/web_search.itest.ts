// `web_search` against the stand-in backend: the request it sends, the hits it
// prints and the citations it registers.
import { beforeAll, describe, expect, it } from "vitest";
import { CitationStore } from "../../engine/citations";
import { integrationHosts, skipReason } from "../../test/hosts";
import { webHarness } from "./itest_harness";
import { SEARCH_PATH, createWebSearchTool } from "./web_search";
import { shareBackend } from "../../test/backend_control";

await shareBackend();

const enabled = integrationHosts() !== null;
const hitsReply = (data: Record<string, unknown>) => [{ status: 200, body: { code: 0, data } }];

describe.skipIf(!enabled)(`web_search against the stand-in backend${skipReason()}`, () => {
  let h: Awaited<ReturnType<typeof webHarness>>;
  let tool: ReturnType<typeof createWebSearchTool>;

  beforeAll(async () => {
    h = await webHarness();
    tool = createWebSearchTool(h.client);
  });

  it("denies a one-character query and both domain lists at once, before any request", async () => {
    expect(await h.run(tool, { query: "a " })).toEqual({ isError: true, text: "权限被拒:query 至少 2 个字符", progress: [] });
    expect((await h.run(tool, { query: "天气", allowed_domains: ["a.cn"], blocked_domains: ["b.cn"] })).text).toBe(
      "权限被拒:allowed_domains 与 blocked_domains 不能同时填,请二选一",
    );
    expect(await h.backendRequests(SEARCH_PATH)).toHaveLength(0);
  });

  it("sends only the keys that are set", async () => {
    await h.run(tool, { query: "  杭州 天气 " });
    await h.run(tool, { query: "杭州", allowed_domains: ["", "gov.cn"], top_k: 5 });
    const r = await h.run(tool, { query: "杭州", blocked_domains: ["zhihu.com", "x.com"] });
    expect(r.progress).toEqual([{ message: '搜索 "杭州" (屏蔽 zhihu.com/x.com) ...' }]);
    const bodies = (await h.backendRequests(SEARCH_PATH)).map((q) => q.body);
    expect(bodies).toEqual([
      { query: "杭州 天气" },
      { query: "杭州", allowedDomains: ["gov.cn"], topK: 5 },
      { query: "杭州", blockedDomains: ["zhihu.com", "x.com"] },
    ]);
  });

  it("prints the usable hits, cuts snippets by the two rules and registers citations", async () => {
    const long = "长".repeat(300);
    await h.script(
      SEARCH_PATH,
      hitsReply({
        provider: "demo",
        note: "结果来自缓存",
        hits: [
          { title: "甲", url: "https://a.example/1", snippet: long, site: "a.example", publishedAt: "2026-01-02" },
          { title: "无链接", url: "  ", snippet: "不会出现" },
          { title: "乙", url: "https://b.example/2", snippet: "" },
        ],
      }),
    );
    const citations = new CitationStore(7);
    const r = await h.run(tool, { query: "测试" }, { citationStore: citations });
    expect(r.isError).toBe(false);
    expect(r.text).toBe(
      [
        '搜索 "测试" 命中 3 条 (provider=demo):',
        "",
        "[^7] **甲**",
        "  a.example · 2026-01-02",
        "  https://a.example/1",
        `  ${"长".repeat(240)}…`,
        "",
        "[^8] **乙**",
        "  https://b.example/2",
        "",
        "---",
        "结果来自缓存",
        "---",
        "如需正文,用 web_fetch 单独抓取上面任一 URL。请在最终回答用 [^N] 引用核心来源。",
      ].join("\n"),
    );
    expect(citations.all).toEqual([
      { id: 7, title: "甲", source: "https://a.example/1", snippet: `${"长".repeat(280)}…`, toolUseId: expect.any(String) },
      { id: 8, title: "乙", source: "https://b.example/2", snippet: "https://b.example/2", toolUseId: expect.any(String) },
    ]);
    expect(citations.nextId).toBe(9);
  });

  it("answers the stand-in's own hits with citations, and no hits without error", async () => {
    const r = await h.run(tool, { query: "kelvro 文档", top_k: 2 });
    expect(r.text).toMatch(/^搜索 "kelvro 文档" 命中 \d+ 条 \(provider=.+\):\n\n\[\^1\] \*\*/);
    await h.script(SEARCH_PATH, hitsReply({ hits: [], note: "换个关键词试试" }));
    expect(await h.run(tool, { query: "查无此物" })).toMatchObject({ isError: false, text: "没有命中。\n换个关键词试试" });
  });

  it("reports a refusal of the backend with its message", async () => {
    await h.script(SEARCH_PATH, [{ status: 500, body: { message: "搜索服务不可用" } }], { times: 6 });
    expect(await h.run(tool, { query: "测试" })).toMatchObject({ isError: true, text: "后端拒绝:搜索服务不可用" });
  });
});
