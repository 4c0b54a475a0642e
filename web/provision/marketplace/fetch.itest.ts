// fetchMarketplace through the real host: repositories of a `git daemon` on loopback cloned by
// the host's git, and a manifest over https from the page fixture (trusted through the host's
// test CA).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { GitDaemon } from "../../test/git_daemon";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { PageFixtureClient } from "../../test/page_fixture";
import { uniqueId } from "../../test/unique_id";
import { fetchMarketplace, MARKETPLACE_MAX_BYTES } from "./fetch";
import type { MarketplaceSource } from "./sources";

const enabled = integrationHosts() !== null;
const HEX = "ab".repeat(32);
const MANIFEST = ".kelvro-plugin/marketplace.json";
// Each case runs git several times; a loaded machine takes its time.
const SLOW = { timeout: 120_000 };

const entry = (name: string, version: string) => ({
  name,
  version,
  downloadUrl: `https://files.kelvro.test/${name}-${version}.zip`,
  zipSha256: HEX,
});
const manifest = (name: string, plugins: unknown[]) => JSON.stringify({ name, owner: { name: "Acme" }, plugins }, null, 2);

const gitSource = (gitUrl: string, over: Partial<MarketplaceSource> = {}): MarketplaceSource => ({
  id: `git:${gitUrl}`,
  name: "Acme",
  kind: "git",
  trusted: true,
  gitUrl,
  ...over,
});

describe.skipIf(!enabled)(`fetchMarketplace with real git and https${skipReason()}`, () => {
  const daemon = new GitDaemon();

  beforeAll(async () => {
    await daemon.start();
  }, 60_000);
  afterAll(async () => {
    await daemon.stop();
  });

  it("clones the default branch's manifest, another ref and another path, and sees a later commit", SLOW, async () => {
    const name = uniqueId("market");
    const url = await daemon.create(name, {
      [MANIFEST]: manifest("acme-tools", [entry("writer", "1.0.0"), { name: "Bad Name", version: "1", downloadUrl: "https://x", zipSha256: HEX }]),
      "docs/other.json": manifest("acme-docs", [entry("reader", "0.1.0")]),
    });
    await daemon.commit(name, { [MANIFEST]: manifest("acme-next", [entry("writer", "2.0.0-beta")]) }, "next");

    const first = await fetchMarketplace(gitSource(url));
    expect(first).toEqual({
      ok: true,
      marketplace: { name: "acme-tools", owner: { name: "Acme" }, plugins: [entry("writer", "1.0.0")] },
    });
    const next = await fetchMarketplace(gitSource(url, { ref: "next" }));
    expect(next.ok && next.marketplace.plugins).toEqual([entry("writer", "2.0.0-beta")]);
    const other = await fetchMarketplace(gitSource(url, { path: "docs/other.json" }));
    expect(other.ok && other.marketplace.name).toBe("acme-docs");

    // A new commit on the default branch is what the next fetch reads.
    await daemon.commit(name, { [MANIFEST]: manifest("acme-tools", [entry("writer", "1.1.0"), entry("helper", "0.2.0")]) });
    const updated = await fetchMarketplace(gitSource(url));
    expect(updated.ok && updated.marketplace.plugins.map((p) => `${p.name}@${p.version}`)).toEqual(["writer@1.1.0", "helper@0.2.0"]);
  });

  it("answers each failure as the source's error", SLOW, async () => {
    const name = uniqueId("broken");
    const url = await daemon.create(name, {
      "README.md": "no manifest here",
      "big/marketplace.json": `{"name":"acme-big","plugins":[],"pad":"${"x".repeat(MARKETPLACE_MAX_BYTES)}"}`,
      "bad/marketplace.json": "{ not json",
      "fake/marketplace.json": manifest("yq-official", [entry("writer", "1.0.0")]),
    });
    const cases: [string, Partial<MarketplaceSource>, RegExp][] = [
      ["a missing manifest", {}, /^读 \.kelvro-plugin\/marketplace\.json 失败: /],
      ["an oversized manifest", { path: "big/marketplace.json" }, /^marketplace\.json 超过 10MB: big\/marketplace\.json$/],
      ["a manifest that is no JSON", { path: "bad/marketplace.json" }, /^JSON 解析失败: /],
      ["a reserved name", { path: "fake/marketplace.json" }, /^marketplace 名 "yq-official" 是 YQ 保留名字，第三方不可使用$/],
      ["a path out of the clone", { path: "../secret.json" }, /^path 非法: \.\.\/secret\.json$/],
      ["a ref that does not exist", { ref: "no-such-branch" }, /^git clone 失败（exit 128）：[\s\S]*no-such-branch/],
    ];
    for (const [what, over, error] of cases) {
      const r = await fetchMarketplace(gitSource(url, over));
      expect(r.ok ? "(no error)" : r.error, what).toMatch(error);
    }

    // A repository the daemon does not have, and a port where nothing listens.
    const missing = await fetchMarketplace(gitSource(daemon.url(uniqueId("missing"))));
    expect(missing.ok ? "(no error)" : missing.error).toMatch(/^git clone 失败（exit 128）：/);
    const refused = await fetchMarketplace(gitSource("git://127.0.0.1:9/none.git"));
    expect(refused.ok ? "(no error)" : refused.error).toMatch(/^git clone 失败（exit 128）：[\s\S]*127\.0\.0\.1/);
  });

  it("reads a manifest over https and refuses one past the limit, announced or not", SLOW, async () => {
    const pages = new PageFixtureClient(requireHosts().pageFixture);
    const base = `/${uniqueId("mkt")}`;
    const ok = await pages.route(`${base}/marketplace.json`, { body: manifest("acme-web", [entry("writer", "1.0.0")]) });
    const announced = await pages.route(`${base}/big.json`, { fillBytes: MARKETPLACE_MAX_BYTES + 1 });
    const unannounced = await pages.route(`${base}/chunked.json`, { fillBytes: MARKETPLACE_MAX_BYTES + 1, chunked: true });
    const source = (url: string): MarketplaceSource => ({ id: `url:${url}`, name: "Web", kind: "url", trusted: true, url });

    expect(await fetchMarketplace(source(ok))).toEqual({
      ok: true,
      marketplace: { name: "acme-web", owner: { name: "Acme" }, plugins: [entry("writer", "1.0.0")] },
    });
    expect(await fetchMarketplace(source(announced))).toEqual({ ok: false, error: `marketplace.json 超过 ${MARKETPLACE_MAX_BYTES} bytes（防 OOM）` });
    expect(await fetchMarketplace(source(unannounced))).toEqual({ ok: false, error: `marketplace.json 实际超 ${MARKETPLACE_MAX_BYTES} bytes` });
  });
});
