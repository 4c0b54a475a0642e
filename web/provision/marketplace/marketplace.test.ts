// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn<(cmd: string, args?: unknown) => Promise<unknown>>();
const httpFetch = vi.fn<(url: string, init?: { signal?: AbortSignal; headers?: Record<string, string> }) => Promise<unknown>>();
const api = {
  baseUrl: "http://backend.test",
  get: vi.fn<(path: string) => Promise<unknown>>(),
  post: vi.fn<(path: string, body?: unknown) => Promise<unknown>>(),
};
const userPlugins: string[] = [];

vi.mock("../../platform", () => ({ invoke, http: { fetch: httpFetch } }));
vi.mock("../../shell/api/client", () => ({ getApiClient: () => api }));
vi.mock("../plugins/registry", () => ({
  getPluginRegistry: () => ({ listAll: () => [{ source: "builtin", name: "builtin" }, ...userPlugins.map((name) => ({ source: "user", name }))] }),
}));

const { checkMarketplaceName, checkPluginEntry, parseMarketplaceManifest } = await import("./manifest");
const { fetchMarketplace, MARKETPLACE_MAX_BYTES } = await import("./fetch");
const { getMarketplaceSources, resetMarketplaceSourcesForTests, sourceIdOf, MARKETPLACE_SOURCES_KEY } = await import("./sources");
const { clearMarketplaceCache, fetchAllMarketplaces } = await import("./merged");
const { PluginUpdateChecker } = await import("./update_checker");
const { resetGitCheckForTests } = await import("../check_git");

const HEX = "ab".repeat(32);
const entry = (over: Record<string, unknown> = {}) => ({ name: "tool", version: "1.0.0", downloadUrl: "https://x.test/t.zip", zipSha256: HEX, ...over });
const manifestText = (plugins: unknown[], name = "acme-tools") => JSON.stringify({ name, plugins });

/** A reply of the HTTP service; `read` tells whether any body byte was asked for. */
function reply(
  body: Uint8Array | string,
  init: { status?: number; statusText?: string; headers?: Record<string, string>; endless?: boolean } = {},
) {
  const bytes = typeof body === "string" ? new TextEncoder().encode(body) : body;
  const state = { read: false, cancelled: false };
  let at = 0;
  const stream = new ReadableStream<Uint8Array>({
    pull(controller) {
      state.read = true;
      if (init.endless && at >= bytes.length) at = 0;
      if (at >= bytes.length) return controller.close();
      const piece = bytes.subarray(at, at + (1 << 20));
      at += piece.length;
      controller.enqueue(piece);
    },
    cancel() {
      state.cancelled = true;
    },
  }, { highWaterMark: 0 });
  const status = init.status ?? 200;
  return { state, value: { ok: status >= 200 && status < 300, status, statusText: init.statusText ?? "OK", headers: new Headers(init.headers), body: stream } };
}

const urlSource = (url: string) => ({ id: `url:${url}`, name: "u", kind: "url" as const, trusted: true, url });

beforeEach(() => {
  invoke.mockReset();
  httpFetch.mockReset();
  api.get.mockReset();
  api.post.mockReset();
  userPlugins.length = 0;
  localStorage.clear();
  resetMarketplaceSourcesForTests();
  resetGitCheckForTests();
  clearMarketplaceCache();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("checkMarketplaceName", () => {
  it.each([
    ["yq-official", '"yq-official" 是 YQ 保留名字'],
    ["YQ-Official", '"YQ-Official" 是 YQ 保留名字'],
    ["Kelvro-Plugins", '"Kelvro-Plugins" 是 YQ 保留名字'],
    ["my-yq-official-mirror", '"my-yq-official-mirror" 疑似仿冒 YQ 官方命名'],
    ["kelvro_plugins_extra", '"kelvro_plugins_extra" 疑似仿冒 YQ 官方命名'],
    ["yqplugins", '"yqplugins" 疑似仿冒 YQ 官方命名'],
    ["the official ravelmoor", '"the official ravelmoor" 疑似仿冒 YQ 官方命名'],
    ["x".repeat(65), "marketplace 名超长（>64 char）"],
    ["tab\tname", "marketplace 名含非 ASCII 字符，禁用以防 homograph 攻击：tab\tname"],
    ["插件市场", "marketplace 名含非 ASCII 字符，禁用以防 homograph 攻击：插件市场"],
  ])("refuses %j", (name, text) => {
    expect(checkMarketplaceName(name)).toContain(text);
  });

  it.each(["official-tools", "acme-marketplace", "Acme Plugin Shelf", "x".repeat(64), "my-yq-tools"])("lets %j pass", (name) => {
    expect(checkMarketplaceName(name)).toBeNull();
  });
});

describe("plugin entries", () => {
  it.each([
    ["an upper-case letter in the name", { name: "Tool" }],
    ["a name of 65 characters", { name: "a".repeat(65) }],
    ["a name beginning with -", { name: "-tool" }],
    ["a version of 33 characters", { version: "1".repeat(33) }],
    ["an empty version", { version: "" }],
    ["an http downloadUrl", { downloadUrl: "http://x.test/t.zip" }],
    ["a downloadUrl that is no URL", { downloadUrl: "t.zip" }],
    ["63 hex digits", { zipSha256: "a".repeat(63) }],
    ["a digest with a non-hex letter", { zipSha256: "g".repeat(64) }],
  ])("leaves out %s", (_what, over) => {
    expect(checkPluginEntry(entry(over))).toBeNull();
  });

  it("keeps a valid entry: 64-character name, 32-character version, digest lower-cased, only typed extras", () => {
    const kept = checkPluginEntry(
      entry({ name: "a".repeat(64), version: "9".repeat(32), zipSha256: HEX.toUpperCase(), tags: ["x", 3, "y"], zipSizeBytes: "12", author: 7, manifest: "{}" }),
    );
    expect(kept).toEqual({ name: "a".repeat(64), version: "9".repeat(32), downloadUrl: "https://x.test/t.zip", zipSha256: HEX, tags: ["x", "y"], manifest: "{}" });
  });

  it.each([null, [], "tool", 3])("leaves out the non-object %j", (value) => {
    expect(checkPluginEntry(value)).toBeNull();
  });
});

describe("parseMarketplaceManifest", () => {
  it.each([
    ["not json", /^JSON 解析失败: /],
    ["[]", /^marketplace\.json 根必须是对象$/],
    ["null", /^marketplace\.json 根必须是对象$/],
    ['{"name":"  ","plugins":[]}', /^marketplace\.name 缺失或不是非空字符串$/],
    ['{"plugins":[]}', /^marketplace\.name 缺失或不是非空字符串$/],
    ['{"name":"yq-plugins","plugins":[]}', /保留名字/],
    ['{"name":"acme","plugins":{}}', /^marketplace\.plugins 缺失或不是数组$/],
  ])("refuses %j", (text, error) => {
    const r = parseMarketplaceManifest(text);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toMatch(error);
  });

  it("answers ok with no plugins when every entry is invalid, and keeps only typed owner and metadata fields", () => {
    const r = parseMarketplaceManifest(
      JSON.stringify({ name: "acme", plugins: [entry({ name: "Bad" }), null, "x"], owner: { name: "Acme", email: 3 }, metadata: "v1" }),
    );
    expect(r).toEqual({ ok: true, marketplace: { name: "acme", plugins: [], owner: { name: "Acme" } } });
  });

  it("keeps several entries of one name, in order", () => {
    const r = parseMarketplaceManifest(manifestText([entry({ version: "1" }), entry({ name: "Bad" }), entry({ version: "2" })]));
    expect(r.ok && r.marketplace.plugins.map((p) => p.version)).toEqual(["1", "2"]);
  });
});

describe("fetchMarketplace over https", () => {
  it("fails on a Content-Length above the limit without reading the body", async () => {
    const r = reply("{}", { headers: { "content-length": String(MARKETPLACE_MAX_BYTES + 1) } });
    httpFetch.mockResolvedValue(r.value);
    expect(await fetchMarketplace(urlSource("https://m.test/marketplace.json"))).toEqual({
      ok: false,
      error: "marketplace.json 超过 10485760 bytes（防 OOM）",
    });
    expect(r.state.read).toBe(false);
    expect(httpFetch.mock.calls[0]![1]!.headers).toEqual({ Accept: "application/json" });
  });

  it("accepts a body of exactly the limit and gives up on one byte more, announced or not", async () => {
    const head = manifestText([entry()]);
    const exact = head + " ".repeat(MARKETPLACE_MAX_BYTES - head.length);
    httpFetch.mockResolvedValueOnce(reply(exact, { headers: { "content-length": String(MARKETPLACE_MAX_BYTES) } }).value);
    const ok = await fetchMarketplace(urlSource("https://m.test/a.json"));
    expect(ok.ok && ok.marketplace.plugins).toHaveLength(1);

    httpFetch.mockResolvedValueOnce(reply(exact + " ").value);
    expect(await fetchMarketplace(urlSource("https://m.test/b.json"))).toEqual({ ok: false, error: "marketplace.json 实际超 10485760 bytes" });

    // A server that never stops: reading ends at the limit and the body is cancelled.
    const endless = reply("x".repeat(1 << 20), { endless: true });
    httpFetch.mockResolvedValueOnce(endless.value);
    expect(await fetchMarketplace(urlSource("https://m.test/c.json"))).toEqual({ ok: false, error: "marketplace.json 实际超 10485760 bytes" });
    expect(endless.state.cancelled).toBe(true);
  }, 60_000);

  it.each([
    ["not a url", "url 不合法: not a url"],
    ["http://m.test/marketplace.json", "URL 必须 https（防中间人篡改 marketplace 数据）: http://m.test/marketplace.json"],
  ])("refuses %j before any request", async (url, error) => {
    expect(await fetchMarketplace(urlSource(url))).toEqual({ ok: false, error });
    expect(httpFetch).not.toHaveBeenCalled();
  });

  it("answers a bad status and a network failure as errors", async () => {
    httpFetch.mockResolvedValueOnce(reply("nope", { status: 404, statusText: "Not Found" }).value);
    expect(await fetchMarketplace(urlSource("https://m.test/x"))).toEqual({ ok: false, error: "HTTP 404 Not Found" });
    httpFetch.mockRejectedValueOnce("connection refused");
    expect(await fetchMarketplace(urlSource("https://m.test/x"))).toEqual({ ok: false, error: "connection refused" });
  });

  it("cancels the request after 15 s", async () => {
    vi.useFakeTimers();
    httpFetch.mockImplementation(
      (_url, init) =>
        new Promise((_resolve, reject) => {
          init!.signal!.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")));
        }),
    );
    const pending = fetchMarketplace(urlSource("https://m.test/slow"));
    await vi.advanceTimersByTimeAsync(14_999);
    expect(httpFetch.mock.calls[0]![1]!.signal!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual({ ok: false, error: "The operation was aborted." });
  });
});

describe("fetchMarketplace with git", () => {
  it("clones a github source from its https address on GitHub with the given ref", async () => {
    invoke.mockImplementation((cmd) =>
      Promise.resolve(cmd === "marketplace_check_git" ? true : { content: manifestText([entry()]), commit_sha: "abc" }),
    );
    const source = { name: "acme", kind: "github" as const, trusted: true, repo: "acme/tools", ref: "main" };
    const id = sourceIdOf(source);
    expect(id).toBe("github:acme/tools#main@default");
    const r = await fetchMarketplace({ ...source, id });
    expect(r.ok).toBe(true);
    expect(invoke).toHaveBeenLastCalledWith("marketplace_git_fetch", {
      args: { git_url: "https://github.com/acme/tools.git", git_ref: "main", path: null },
    });
  });

  it("answers the host's text when the clone fails, and the missing-git text without git", async () => {
    invoke.mockImplementation((cmd) => (cmd === "marketplace_check_git" ? Promise.resolve(true) : Promise.reject("git clone 失败（exit 128）：fatal")));
    const source = { id: "git:x", name: "g", kind: "git" as const, trusted: true, gitUrl: "git://h/r.git", path: "m.json" };
    expect(await fetchMarketplace(source)).toEqual({ ok: false, error: "git clone 失败（exit 128）：fatal" });
    expect(invoke).toHaveBeenLastCalledWith("marketplace_git_fetch", { args: { git_url: "git://h/r.git", git_ref: null, path: "m.json" } });

    resetGitCheckForTests();
    invoke.mockReset();
    invoke.mockResolvedValue(false);
    const r = await fetchMarketplace(source);
    expect(r.ok === false && r.error).toMatch(/^未在 PATH 找到 git。请装 git（Windows: https:\/\/.+; macOS: xcode-select --install; Linux: apt install git）$/);
    expect(invoke).toHaveBeenCalledTimes(1);
  });
});

describe("MarketplaceSources", () => {
  it("loads only well-formed user entries and drops official ones", () => {
    localStorage.setItem(
      MARKETPLACE_SOURCES_KEY,
      JSON.stringify([
        { id: "url:a", name: "A", kind: "url", trusted: false, url: "https://a" },
        { id: "official", name: "fake", kind: "official", trusted: true },
        { id: "x", name: "no trust flag", kind: "git" },
        null,
      ]),
    );
    expect(getMarketplaceSources().listAll().map((s) => s.id)).toEqual(["official", "url:a"]);
  });

  it.each(["not json", '{"a":1}'])("reads %j as an empty list", (text) => {
    localStorage.setItem(MARKETPLACE_SOURCES_KEY, text);
    expect(getMarketplaceSources().listUser()).toEqual([]);
  });

  it("refuses a duplicate id and the official kind; update never changes id or kind; remove notifies only when it removed", () => {
    const sources = getMarketplaceSources();
    const listener = vi.fn();
    sources.subscribe(listener);
    const github = { name: "A", kind: "github" as const, trusted: false, repo: "acme/tools" };
    sources.add({ ...github, id: sourceIdOf(github) });
    expect(() => sources.add({ ...github, name: "B", id: sourceIdOf(github) })).toThrow("source id 已存在: github:acme/tools#default@default");
    const other = { ...github, ref: "dev" };
    sources.add({ ...other, id: sourceIdOf(other) });
    expect(() => sources.add({ id: "z", name: "z", kind: "official", trusted: true })).toThrow();
    expect(() => sources.remove("official")).toThrow();
    sources.update("github:acme/tools#dev@default", { id: "hijack", kind: "url", name: "renamed", trusted: true });
    expect(sources.listUser()[1]).toMatchObject({ id: "github:acme/tools#dev@default", kind: "github", name: "renamed", trusted: true });
    listener.mockClear();
    sources.remove("nope");
    expect(listener).not.toHaveBeenCalled();
    sources.remove("github:acme/tools#dev@default");
    expect(listener).toHaveBeenCalledTimes(1);
    expect(JSON.parse(localStorage.getItem(MARKETPLACE_SOURCES_KEY)!)).toHaveLength(1);
  });
});

describe("fetchAllMarketplaces", () => {
  it("merges official and trusted sources in order, caches items and errors for five minutes, and forceRefresh fetches", async () => {
    vi.useFakeTimers({ now: new Date("2026-01-01T00:00:00Z"), toFake: ["Date"] });
    api.get.mockResolvedValue({
      plugins: [{ id: "p1", name: "writer", version: "1.2.0", tags: '["写作",3]', zipSizeBytes: 10, downloadCount: 4, publishedAt: "2025-01-01" }],
    });
    const sources = getMarketplaceSources();
    sources.add({ ...urlSource("https://m.test/good.json"), trusted: true });
    sources.add({ ...urlSource("https://m.test/bad.json"), name: "bad", trusted: true });
    sources.add({ ...urlSource("https://m.test/untrusted.json"), trusted: false });
    httpFetch.mockImplementation((url) =>
      Promise.resolve(url.endsWith("good.json") ? reply(manifestText([entry({ manifest: '{"a":1}' })])).value : reply("x", { status: 500, statusText: "Oops" }).value),
    );

    const first = await fetchAllMarketplaces();
    expect(api.get).toHaveBeenCalledWith("/api/marketplace/plugins?page=1&size=200");
    expect(first.plugins.map((p) => p.key)).toEqual(["official:writer:1.2.0", "url:https://m.test/good.json:tool:1.0.0"]);
    expect(first.plugins[0]).toMatchObject({
      tags: ["写作"],
      downloadUrl: "http://backend.test/api/marketplace/plugins/p1/download",
      zipSha256: "",
      officialPluginId: "p1",
      downloadCount: 4,
    });
    expect(first.plugins[1]).toMatchObject({ zipSha256: HEX, manifestPreview: '{"a":1}', author: null, tags: [], zipSizeBytes: 0 });
    expect(first.perSource).toEqual([
      { sourceId: "official", sourceName: "YQ 官方", pluginCount: 1 },
      { sourceId: "url:https://m.test/good.json", sourceName: "u", pluginCount: 1 },
      { sourceId: "url:https://m.test/bad.json", sourceName: "bad", pluginCount: 0, error: "HTTP 500 Oops" },
    ]);
    const stored = sources.listUser();
    expect(stored[0]).toMatchObject({ lastFetchedAt: "2026-01-01T00:00:00.000Z" });
    expect(stored[0]).not.toHaveProperty("lastError");
    expect(stored[1]).toMatchObject({ lastError: "HTTP 500 Oops" });
    expect(httpFetch).toHaveBeenCalledTimes(2);

    vi.setSystemTime(new Date("2026-01-01T00:04:59Z"));
    const cached = await fetchAllMarketplaces();
    expect(cached).toEqual(first);
    expect(httpFetch).toHaveBeenCalledTimes(2);
    expect(api.get).toHaveBeenCalledTimes(1);

    await fetchAllMarketplaces({ forceRefresh: true, sourceIds: ["url:https://m.test/bad.json"] });
    expect(httpFetch).toHaveBeenCalledTimes(3);
    expect(api.get).toHaveBeenCalledTimes(1);

    vi.setSystemTime(new Date("2026-01-01T00:05:01Z"));
    await fetchAllMarketplaces();
    expect(httpFetch).toHaveBeenCalledTimes(4);
    expect(api.get).toHaveBeenCalledTimes(2);
  });

  it("answers a failed official catalog as that source's error", async () => {
    api.get.mockRejectedValue(new Error("网络异常:down"));
    expect(await fetchAllMarketplaces()).toEqual({ plugins: [], perSource: [{ sourceId: "official", sourceName: "YQ 官方", pluginCount: 0, error: "网络异常:down" }] });
  });
});

describe("PluginUpdateChecker", () => {
  it("asks in groups of 200 names and keeps the latest records", async () => {
    for (let i = 0; i < 450; i++) userPlugins.push(`p${i}`);
    api.post.mockImplementation((_path, names) =>
      Promise.resolve({ latest: (names as string[]).slice(0, 1).map((name) => ({ name, latestVersion: "2.0.0", id: name, publishedAt: null })) }),
    );
    const checker = new PluginUpdateChecker();
    const listener = vi.fn();
    checker.subscribe(listener);
    await checker.checkOnce();
    expect(api.post.mock.calls.map(([path, names]) => [path, (names as string[]).length])).toEqual([
      ["/api/marketplace/plugins/check-updates", 200],
      ["/api/marketplace/plugins/check-updates", 200],
      ["/api/marketplace/plugins/check-updates", 50],
    ]);
    expect(listener).toHaveBeenCalledTimes(1);
    expect(checker.getLatest("p200")?.latestVersion).toBe("2.0.0");
    expect(checker.hasUpdate("p200", "1.0.0")).toBe(true);
    expect(checker.hasUpdate("p200", "3.0.0")).toBe(true);
    expect(checker.hasUpdate("p200", "2.0.0")).toBe(false);
    expect(checker.hasUpdate("p200", "")).toBe(false);
    expect(checker.hasUpdate("p1", "1.0.0")).toBe(false);

    // A failed group keeps the earlier answer and tells nobody.
    api.post.mockRejectedValueOnce(new Error("down"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await checker.checkOnce();
    expect(warn).toHaveBeenCalledWith("[update-checker] 检查更新失败:", expect.any(Error));
    expect(listener).toHaveBeenCalledTimes(1);
    expect(checker.getLatest("p0")).not.toBeNull();
    warn.mockRestore();

    // No user plugins: no request; what was known is emptied.
    userPlugins.length = 0;
    api.post.mockClear();
    await checker.checkOnce();
    expect(api.post).not.toHaveBeenCalled();
    expect(checker.getLatest("p0")).toBeNull();
    expect(listener).toHaveBeenCalledTimes(2);
  });

  it("checks at start and every hour, and a second start sets no second timer", async () => {
    vi.useFakeTimers();
    userPlugins.push("a");
    api.post.mockResolvedValue({ latest: [] });
    const checker = new PluginUpdateChecker();
    checker.start();
    checker.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(api.post).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(api.post).toHaveBeenCalledTimes(2);
    checker.stop();
  });
});
