// `web_fetch` through the real host against the HTTPS page fixture, with the
// extraction streamed by the stand-in backend.
import { beforeAll, describe, expect, it } from "vitest";
import { HttpAiProvider } from "../../engine/provider";
import { makeBackendTransport } from "../../engine/transport";
import { integrationHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { WEB_USER_AGENT } from "./common";
import { webHarness } from "./itest_harness";
import { EXTRACTION_SYSTEM_PROMPT, TEXT_EMPTY_PAGE, createWebFetchTool } from "./web_fetch";
import { WebPageCache } from "./web_page_cache";
import { shareBackend } from "../../test/backend_control";

await shareBackend();

const enabled = integrationHosts() !== null;
const HTML = { "content-type": "text/html; charset=utf-8" };
const page = (body: string) => `<html><head><meta charset="utf-8"></head><body>${body}</body></html>`;

describe.skipIf(!enabled)(`web_fetch against the page fixture${skipReason()}`, () => {
  let h: Awaited<ReturnType<typeof webHarness>>;
  let now = 1_800_000_000_000;
  let cache: WebPageCache;
  let tool: ReturnType<typeof createWebFetchTool>;

  beforeAll(async () => {
    h = await webHarness();
    cache = new WebPageCache({ now: () => now });
    const provider = new HttpAiProvider({ transport: makeBackendTransport(h.client) });
    tool = createWebFetchTool({ provider, model: "deepseek-v4-flash", cache, now: () => now });
  });

  const path = (name: string) => `/${uniqueId(name)}`;

  it("follows a relative 301 on the same host and answers the extraction", async () => {
    const target = path("target");
    const start = await h.pages.route(path("moved"), { status: 301, headers: { location: target } });
    await h.pages.route(target, { headers: HTML, body: page("<h1>年度报告</h1><p>营收 42 亿</p>") });
    const r = await h.run(tool, { url: start, prompt: "营收多少" });
    expect(r.isError).toBe(false);
    expect(r.text.startsWith(`【${start}】\n\n## 摘要`)).toBe(true);
    expect(r.text).toContain("# 年度报告\n\n营收 42 亿");
    expect(r.progress.map((p) => p.message)).toEqual([`抓取 ${start} ...`, "正在按 prompt 提炼内容 ..."]);
    const seen = await h.pages.requests(target);
    expect(seen).toHaveLength(1);
    expect(seen[0]!.headers["user-agent"]).toBe(WEB_USER_AGENT);
    expect(seen[0]!.headers.accept).toBe("text/html,application/xhtml+xml");
    expect(seen[0]!.host).toBe(`pages.kelvro.test:${h.pages.address.port}`);

    // The extraction request as the backend received it.
    const streams = await h.backendRequests("/api/aiproxy/stream");
    const body = streams.at(-1)!.body as Record<string, unknown>;
    expect(streams.at(-1)!.kind).toBe("web_extraction");
    expect(body).toMatchObject({
      modelId: "deepseek-v4-flash",
      systemPrompt: EXTRACTION_SYSTEM_PROMPT,
      temperature: 0.3,
      reasoning: { enabled: false, effort: "off", showTrace: true },
    });
    const messages = body.messages as { role: string; content: string }[];
    expect(messages).toHaveLength(1);
    expect(messages[0]!.content).toBe(`目标 URL: ${start}\n\n用户 prompt: 营收多少\n\n网页正文(markdown):\n# 年度报告\n\n营收 42 亿`);
  });

  it("answers REDIRECT DETECTED for a redirect to another host and caches nothing", async () => {
    const away = h.pages.url(path("away"), "other.kelvro.test");
    const start = await h.pages.route(path("jump"), { status: 302, headers: { location: away } });
    const r = await h.run(tool, { url: start, prompt: "内容" });
    expect(r).toMatchObject({ isError: false });
    expect(r.text).toBe(
      [
        "REDIRECT DETECTED: 该 URL 重定向到了不同主机。",
        `原 URL: ${start}`,
        `重定向 URL: ${away}`,
        "如要继续,请重新调用 web_fetch 传入重定向后的 URL。",
      ].join("\n"),
    );
    expect(cache.has(start)).toBe(false);
    expect(await h.pages.requests(new URL(away).pathname)).toHaveLength(0);
  });

  it("refuses JSON and PDF, converts XHTML and decodes a GBK page", async () => {
    const json = await h.pages.route(path("data"), { headers: { "content-type": "application/json" }, body: "{}" });
    const pdf = await h.pages.route(path("doc"), { headers: { "content-type": "application/pdf" }, body: "%PDF-1.4" });
    const xhtml = await h.pages.route(path("x"), { headers: { "content-type": "application/xhtml+xml" }, body: page("<p>严格 <b>XHTML</b></p>") });
    const gbk = await h.pages.route(path("gbk"), {
      headers: { "content-type": "text/html; charset=GBK" },
      // "<p>你好,世界</p>" in GBK
      bodyBase64: Buffer.concat([Buffer.from("<p>"), Buffer.from("c4e3bac32ccac0bde7", "hex"), Buffer.from("</p>")]).toString("base64"),
    });
    expect(await h.run(tool, { url: json, prompt: "p" })).toMatchObject({
      isError: true,
      text: "抓取失败:不支持的 Content-Type: application/json(web_fetch 仅处理 HTML 网页)",
    });
    expect((await h.run(tool, { url: pdf, prompt: "p" })).text).toBe(
      "抓取失败:不支持的 Content-Type: application/pdf(web_fetch 仅处理 HTML 网页)",
    );
    expect((await h.run(tool, { url: xhtml, prompt: "p" })).isError).toBe(false);
    expect(cache.get(xhtml)).toBe("严格 **XHTML**");
    expect((await h.run(tool, { url: gbk, prompt: "p" })).isError).toBe(false);
    expect(cache.get(gbk)).toBe("你好,世界");
  });

  it("refuses a body past 10 MiB without reading it all, by Content-Length or while reading", async () => {
    const declared = await h.pages.route(path("big"), { headers: HTML, fillBytes: 11 * 1024 * 1024 });
    expect(await h.run(tool, { url: declared, prompt: "p" })).toMatchObject({
      isError: true,
      text: "抓取失败:响应体过大(11264 KB > 10240 KB 上限)",
    });
    // Without a length the body is read up to the limit and then cancelled, far from its end.
    const size = 64 * 1024 * 1024;
    const streamed = await h.pages.route(path("bigchunked"), { headers: HTML, fillBytes: size, chunked: true });
    const r = await h.run(tool, { url: streamed, prompt: "p" });
    expect(r.isError).toBe(true);
    const kb = Number(/^抓取失败:响应体过大\((\d+) KB > 10240 KB 上限\)$/.exec(r.text)?.[1]);
    expect(kb).toBeGreaterThanOrEqual(10240);
    expect(kb).toBeLessThanOrEqual(11264);
    await expect.poll(async () => (await h.pages.requests(new URL(streamed).pathname))[0]?.aborted).toBe(true);
    const [seen] = await h.pages.requests(new URL(streamed).pathname);
    expect(seen!.bytesSent).toBeLessThan(size);
  });

  it("serves a page from the cache for 15 minutes, then fetches it again", async () => {
    const url = await h.pages.route(path("cached"), { headers: HTML, body: page("<p>缓存</p>") });
    expect((await h.run(tool, { url, prompt: "p" })).isError).toBe(false);
    now += 14 * 60 * 1000;
    const again = await h.run(tool, { url, prompt: "p" });
    expect(again.text.startsWith(`【${url}】(命中缓存)\n\n`)).toBe(true);
    expect(again.progress.at(-1)).toEqual({ message: "正在按 prompt 提炼内容 ...(命中缓存)" });
    expect(await h.pages.requests(new URL(url).pathname)).toHaveLength(1);
    now += 60 * 1000;
    const later = await h.run(tool, { url, prompt: "p" });
    expect(later.text).not.toContain("(命中缓存)");
    expect(await h.pages.requests(new URL(url).pathname)).toHaveLength(2);
  });

  it("fails a page without text, also when it comes from the cache", async () => {
    const url = await h.pages.route(path("blank"), { headers: HTML, body: page("<script>render()</script>") });
    for (let i = 0; i < 2; i += 1) {
      expect(await h.run(tool, { url, prompt: "p" })).toMatchObject({ isError: true, text: TEXT_EMPTY_PAGE });
    }
    expect(cache.get(url)).toBe("");
    expect(await h.pages.requests(new URL(url).pathname)).toHaveLength(1);
  });

  it("answers the page cut to 80000 characters when the extraction fails", async () => {
    const url = await h.pages.route(path("long"), { headers: HTML, body: page(`<p>${"字".repeat(100_000)}</p>`) });
    await h.script("/api/aiproxy/stream", [{ text: "半" }, { error: { code: "overloaded", message: "服务繁忙" } }], { kind: "web_extraction" });
    const r = await h.run(tool, { url, prompt: "p" });
    expect(r.isError).toBe(false);
    expect(r.text).toBe(`【${url}】(二次提炼失败:overloaded: 服务繁忙;返回原文截断)\n\n${"字".repeat(80_000)}\n\n[...截断 20000 字]`);
  });

  it("answers HTTP and transport failures and refuses private addresses before asking", async () => {
    const gone = await h.pages.route(path("gone"), { status: 410, body: "gone" });
    expect((await h.run(tool, { url: gone, prompt: "p" })).text).toBe("抓取失败:HTTP 410");
    const noLocation = await h.pages.route(path("noloc"), { status: 302 });
    expect((await h.run(tool, { url: noLocation, prompt: "p" })).text).toBe("抓取失败:收到 302 但缺 Location 头");
    // Plain http beyond the backend's port stops at the host's scope.
    const plain = await h.run(tool, { url: `http://pages.kelvro.test:${h.pages.address.port}/x`, prompt: "p" });
    expect(plain.text).toMatch(/^抓取失败:请求失败:url not allowed by the scope/);
    expect(await h.run(tool, { url: "https://127.0.0.1/", prompt: "p" })).toMatchObject({
      isError: true,
      text: "权限被拒:url 指向内网 / 局域网,不允许抓取",
    });
    expect((await h.run(tool, { url: "https://example.com/", prompt: "  " })).text).toBe(
      "权限被拒:prompt 不能为空 — 必须说明你想从这个网页拿到什么",
    );
  });

  it("stops after 10 redirects on the same host", async () => {
    const base = path("loop");
    for (let i = 0; i < 11; i += 1) await h.pages.route(`${base}-${i}`, { status: 302, headers: { location: `${base}-${i + 1}` } });
    const r = await h.run(tool, { url: h.pages.url(`${base}-0`), prompt: "p" });
    expect(r.text).toBe("抓取失败:重定向超过 10 次");
    expect(await h.pages.requests(base)).toHaveLength(11);
  });
});
