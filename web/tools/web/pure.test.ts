// The web tools' rules that need no host: URL checks, preapproval, the page
// cache, names of generated and downloaded files, size texts, decoding and the
// Markdown conversion.
import { describe, expect, it } from "vitest";
import { decodeBody, htmlToMarkdown } from "./html_markdown";
import { formatSize } from "./common";
import { dispositionFileName, downloadExtension, downloadFileName, extensionOf } from "./download_to_outputs";
import { generatedImageName, imageSlug } from "./generate_image";
import { checkPublicUrl, isPreapprovedHost } from "./url_check";
import { toolContext } from "../../engine/tests/helpers";
import { createWebFetchTool } from "./web_fetch";
import { WebPageCache } from "./web_page_cache";

const FETCH_PRIVATE = "url 指向内网 / 局域网,不允许抓取";
const DOWNLOAD_PRIVATE = "url 指向内网/局域网,不允许下载";

describe("checkPublicUrl", () => {
  const long = (n: number) => "https://example.com/" + "a".repeat(n - "https://example.com/".length);
  // [url, web_fetch refusal, download_to_outputs refusal]; null passes.
  const cases: [string, string | null, string | null][] = [
    ["https://example.com/a", null, null],
    ["", "url 不能为空", "url 不能为空"],
    ["not a url", "url 格式不合法", "url 格式不合法"],
    ["ftp://example.com/x", "只支持 http:// 或 https:// URL", "只支持 http:// 或 https:// URL"],
    ["https://user@example.com/", "url 不能包含用户名 / 密码", "url 不能包含用户名/密码"],
    ["https://user:pw@example.com/", "url 不能包含用户名 / 密码", "url 不能包含用户名/密码"],
    ["http://[::1]/", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://127.0.0.1:8080/x", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://10.0.0.1.example.com/", null, null],
    ["http://10.1.2.3/", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://fdexample.com/", null, null],
    ["http://[fd12::1]/", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://[fe80::1]/", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://172.15.0.1/", null, null],
    ["http://172.16.0.1/", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://172.31.255.255/", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://172.32.0.1/", null, null],
    ["http://192.168.1.1/", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://169.254.169.254/latest", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://0.0.0.0/", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    // The URL parser writes other spellings of loopback as the dotted quad.
    ["http://2130706433/", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://[::ffff:127.0.0.1]/", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://[::ffff:8.8.8.8]/", null, null],
    ["http://localhost:5212/", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://x.LOCALHOST/", FETCH_PRIVATE, DOWNLOAD_PRIVATE],
    ["http://broadcasthost/", FETCH_PRIVATE, null],
    ["http://[::]/", FETCH_PRIVATE, null],
    [long(2000), null, null],
    [long(2001), "url 过长(>2000 字符)", null],
    [long(2048), "url 过长(>2000 字符)", null],
    [long(2049), "url 过长(>2000 字符)", "url 过长"],
  ];
  it.each(cases)("%s", (url, fetchRefusal, downloadRefusal) => {
    expect(checkPublicUrl(url, "fetch")).toBe(fetchRefusal);
    expect(checkPublicUrl(url, "download")).toBe(downloadRefusal);
  });
});

describe("isPreapprovedHost", () => {
  it.each([
    ["zh.wikipedia.org", true],
    ["wikipedia.org", true],
    ["Upload.Wikimedia.ORG", true],
    ["www.pku.edu.cn", true],
    ["gov.cn", true],
    ["wikipedia.org.example.com", false],
    ["notwikipedia.org", false],
    ["example.com", false],
  ])("%s → %s", (host, expected) => {
    expect(isPreapprovedHost(host)).toBe(expected);
  });

  it("takes extra domains", () => {
    expect(isPreapprovedHost("docs.example.com", ["example.com"])).toBe(true);
  });

  it("decides whether web_fetch asks for approval", async () => {
    const tool = createWebFetchTool({ provider: { stream: () => (async function* () {})() }, model: "m" });
    const asks = (url: string) => tool.requiresApproval!({ url, prompt: "p" }, toolContext());
    expect(await asks("https://zh.wikipedia.org/wiki/杭州")).toBe(false);
    expect(await asks("https://wikipedia.org.example.com/")).toBe(true);
    expect(await asks("https://example.com/")).toBe(true);
    expect(await asks("not a url")).toBe(true);
  });
});

describe("WebPageCache", () => {
  it("answers an entry for 15 minutes and then drops it", () => {
    let now = 1_000_000;
    const cache = new WebPageCache({ now: () => now });
    cache.set("https://a/", "# A");
    now += 15 * 60 * 1000 - 1;
    expect(cache.get("https://a/")).toBe("# A");
    now += 1;
    expect(cache.get("https://a/")).toBeUndefined();
    expect(cache.size).toBe(0);
    expect(cache.totalBytes).toBe(0);
  });

  it("evicts the least recently used entries once the UTF-8 sizes pass the limit", () => {
    const cache = new WebPageCache({ maxBytes: 12 });
    cache.set("a", "aaaa");
    cache.set("b", "文"); // 3 bytes
    cache.set("c", "cccc");
    expect(cache.get("a")).toBe("aaaa"); // a is now the most recent
    cache.set("d", "dddd"); // 4 + 3 + 4 + 4 > 12: b goes first
    expect([cache.has("a"), cache.has("b"), cache.has("c"), cache.has("d")]).toEqual([true, false, true, true]);
    expect(cache.totalBytes).toBe(12);
    cache.set("c", "cc"); // replacing keeps one entry per URL
    expect(cache.totalBytes).toBe(10);
    cache.set("huge", "x".repeat(20)); // larger than the limit: stored alone
    expect(cache.size).toBe(1);
    expect(cache.get("huge")).toHaveLength(20);
  });

  it("keeps the sum within the real 50 MiB limit", () => {
    const cache = new WebPageCache();
    const mib = "x".repeat(1024 * 1024);
    for (let i = 0; i < 51; i += 1) cache.set(`u${i}`, mib.repeat(1));
    expect(cache.totalBytes).toBe(50 * 1024 * 1024);
    expect(cache.has("u0")).toBe(false);
    expect(cache.has("u50")).toBe(true);
  });
});

describe("generated image names", () => {
  const at = 1_700_012_345_678; // epoch seconds 1700012345 → suffix 12345
  it.each([
    ["tech cover, deep blue palette", undefined, "image/png", "tech_cover,_deep-12345.png"],
    ["whatever prompt", "a/b:c", "image/png", "abc-12345.png"],
    ["a photo of a cat", undefined, "image/jpeg", "a_photo_of_a_cat-12345.jpg"],
    ["sunset", "封面 图", "image/webp", "封面_图-12345.webp"],
    ["sunset", '<>:"|?*', "image/gif", "image-12345.gif"],
    ["sunset", "x".repeat(60), "image/svg+xml", `${"x".repeat(40)}-12345.png`],
  ])("%s / %s / %s → %s", (prompt, fileName, mime, expected) => {
    expect(generatedImageName(prompt, fileName, mime, at)).toBe(expected);
  });

  it("slugs drop control characters and squeeze white space", () => {
    expect(imageSlug("a\u0001b \t\n c")).toBe("ab_c");
    expect(imageSlug("   ")).toBe("image");
  });
});

describe("download names", () => {
  it.each([
    ["report.PDF", "pdf"],
    ["a.tar.gz", "gz"],
    ["name.", null],
    ["noext", null],
    ["x.verylongext", null],
    ["x.pdf?dl=1", "pdf"],
    ["x.p-f", null],
  ])("extension of %s → %s", (name, ext) => {
    expect(extensionOf(name)).toBe(ext);
  });

  it.each([
    ['attachment; filename="report.pdf"', "report.pdf"],
    ["attachment; filename=plain.txt", "plain.txt"],
    ["attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.docx", "报告.docx"],
    ["attachment; filename=\"fallback.pdf\"; filename*=UTF-8''%E8%AE%BA%E6%96%87.pdf", "论文.pdf"],
    ["attachment; filename*=UTF-8''%E6%8A%A5%ZZ.pdf", "%E6%8A%A5%ZZ.pdf"],
    ["inline", null],
    [null, null],
  ])("Content-Disposition %s → %s", (header, name) => {
    expect(dispositionFileName(header)).toBe(name);
  });

  const name = (url: string, given: string | null, header: string | null, type: string | null) => {
    const u = new URL(url);
    return downloadFileName(given, header, u, downloadExtension(u, header, type));
  };
  it.each([
    ["https://h/paper", null, null, "application/pdf", "paper.pdf"],
    ["https://h/file.pdf", "report.txt", null, null, "report.pdf"],
    ["https://h/file.PDF", "Report.pdf", null, null, "Report.pdf"],
    ["https://h/get?id=1", null, "年报.xlsx", "application/octet-stream", "年报.xlsx"],
    ["https://h/get", null, null, "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "get.docx"],
    ["https://h/", null, null, "text/plain; charset=utf-8", "download.txt"],
    ["https://h/", null, null, "application/zip", "download.bin"],
    ["https://h/%E8%AE%BA%E6%96%87.pdf", null, null, null, "论文.pdf"],
    ["https://h/x.pdf", "a:b*c", null, null, "a_b_c.pdf"],
    ["https://h/x.pdf", ".env", null, null, ".env.pdf"],
  ])("%s (file_name %s, header %s, %s) → %s", (url, given, header, type, expected) => {
    expect(name(url, given, header, type)).toBe(expected);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [100 * 1024 * 1024, "100.0 MB"],
    [1024 * 1024 * 1024 * 1.5, "1.50 GB"],
  ])("%d → %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("page decoding and conversion", () => {
  it("decodes by the charset parameter, leniently, and reads an unknown charset as UTF-8", () => {
    const gbk = new Uint8Array([0xc4, 0xe3, 0xba, 0xc3]); // 你好
    expect(decodeBody(gbk, "text/html; charset=GBK")).toBe("你好");
    expect(decodeBody(new TextEncoder().encode("好"), "text/html; charset=no-such-charset")).toBe("好");
    expect(decodeBody(new Uint8Array([0x61, 0xff]), "text/html")).toBe("a\ufffd");
  });

  it("writes the agreed Markdown forms and drops scripts and styles", async () => {
    const md = await htmlToMarkdown(
      "<html><head><style>p{color:red}</style><script>alert(1)</script></head><body>" +
        "<h2>标题</h2><p><em>斜</em> <strong>粗</strong><br>下一行 <a href='https://e.com/x'>链接</a></p>" +
        "<ul><li>一</li></ul><hr><pre><code>let x = 1;</code></pre></body></html>",
    );
    expect(md).toBe(
      ["## 标题", "", "_斜_ **粗**  ", "下一行 [链接](https://e.com/x)", "", "*   一", "", "---", "", "```", "let x = 1;", "```"].join("\n"),
    );
  });
});
