// The runtime download page: signed in without a runtime, the user downloads the stand-in's
// archive and lands in the main layout; a failing address gives way to its mirror; when every
// address fails, an archive put in place by hand is unpacked without a download; a manifest
// without this platform names it. The host of every test finds a recording `xdg-open` first
// on its PATH, so opening the storage folder can be checked.
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, test as base, withHost, type Host } from "./fixtures";

const XDG_OPEN_LOG = "xdg-open.log";

const test = base.extend({
  // eslint-disable-next-line no-empty-pattern
  host: async ({}, use, testInfo) => {
    await withHost(
      testInfo,
      (env) => {
        const bin = join(env.HOME!, "bin");
        mkdirSync(bin, { recursive: true });
        const recorder = join(bin, "xdg-open");
        writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$@" >> "$HOME/${XDG_OPEN_LOG}"\n`);
        chmodSync(recorder, 0o755);
        return { ...env, PATH: `${bin}:${env.PATH ?? "/usr/bin:/bin"}` };
      },
      use,
    );
  },
});
test.use({ withRuntime: false });

interface PlatformEntry {
  url: string;
  mirrors: string[];
  sha256: string;
  sizeBytes: number;
}

/** The backend's own manifest entry for this machine, as the signed-in user receives it. */
async function realEntry(origin: string, accessToken: string): Promise<PlatformEntry> {
  const res = await fetch(`${origin}/api/runtime/manifest`, { headers: { Authorization: `Bearer ${accessToken}` } });
  const body = (await res.json()) as { data: { platforms: Record<string, PlatformEntry> } };
  const entry = body.data.platforms["linux-x86_64"];
  if (!entry) throw new Error("the stand-in serves no linux-x86_64 runtime");
  return entry;
}

/** A manifest reply for the test's account. */
function manifestReply(platforms: Record<string, unknown>) {
  return { status: 200, body: { message: "ok", data: { latestVersion: "3.11.2", platforms } } };
}

function localDataDir(host: Host): string {
  return join(host.dataDir, "com.kelvro.app");
}

async function expectRuntimeInstalled(page: Page, host: Host): Promise<void> {
  await expect(page.getByTestId("main-layout")).toBeVisible({ timeout: 60_000 });
  await expect(page.getByTestId("runtime-download-page")).toHaveCount(0);
  for (const file of ["python/bin/python3", "bin/uv", "bin/uvx"]) expect(existsSync(join(host.runtimeDir, file)), file).toBe(true);
  expect(existsSync(join(localDataDir(host), "runtime.zip.download"))).toBe(false);
}

test("without a runtime the page downloads the stand-in's archive and the main layout opens", async ({
  signedIn: { page, host },
  backend,
  shot,
}) => {
  const start = page.getByRole("button", { name: "开始下载" });
  await expect(start).toBeVisible();
  await expect(page.getByText("准备运行时环境")).toBeVisible();
  await expect(page.getByTestId("runtime-status")).toHaveText("点击下方按钮开始");
  await expect(page.getByTestId("main-layout")).toHaveCount(0);
  await shot("runtime-download-ready");

  const before = (await backend.requests({ path: "/api/runtime/archive/linux-x86_64.zip" })).at(-1)?.id ?? 0;
  await start.click();
  await expectRuntimeInstalled(page, host);
  const fetched = await backend.requests({ path: "/api/runtime/archive/linux-x86_64.zip", since: before });
  expect(fetched.length).toBeGreaterThanOrEqual(1);
});

test("an address that answers 404 gives way to the real archive as mirror #2", async ({
  signedIn: { page, host, session },
  backend,
  script,
  phone,
}) => {
  const entry = await realEntry(backend.origin, session.accessToken);
  const missing = `${backend.origin}/api/runtime/archive/missing-${phone}.zip`;
  await script({ path: "/api/runtime/manifest", forever: true, steps: [manifestReply({ "linux-x86_64": { ...entry, url: missing, mirrors: [` ${missing}`, entry.url] } })] });
  await page.reload();

  await page.getByRole("button", { name: "开始下载" }).click();
  await expectRuntimeInstalled(page, host);
  // The failing address was asked once, its blank-padded copy never.
  const asked = await backend.requests({ path: `/api/runtime/archive/missing-${phone}.zip` });
  expect(asked.map((r) => r.status)).toEqual([404]);
});

test("a manifest without this platform names it, and 重试 asks again", async ({ signedIn: { page }, script, shot }) => {
  // The one-time reply is for the reloaded page: the first page has to have its manifest
  // first, or its request could take the reply meant for the reload.
  await expect(page.getByRole("button", { name: "开始下载" })).toBeVisible();
  await script({ path: "/api/runtime/manifest", times: 1, steps: [manifestReply({})] });
  await page.reload();

  const alert = page.getByRole("alert");
  await expect(alert.getByText("拉取清单失败")).toBeVisible();
  await expect(alert.getByText("manifest 未配 linux-x86_64 平台 — 联系运维补 appsettings.RuntimeManifest")).toBeVisible();
  await shot("runtime-download-manifest-failed");

  await alert.getByRole("button", { name: "重试" }).click();
  await expect(page.getByRole("button", { name: "开始下载" })).toBeVisible();
});

test("when every address fails, the panel lists why; an archive put in place by hand is unpacked on 重试 without a download", async ({
  signedIn: { page, host, session },
  backend,
  script,
  phone,
  shot,
}) => {
  const entry = await realEntry(backend.origin, session.accessToken);
  const first = `${backend.origin}/api/runtime/archive/first-${phone}.zip`;
  const second = `${backend.origin}/api/runtime/archive/second-${phone}.zip`;
  await script({ path: "/api/runtime/manifest", forever: true, steps: [manifestReply({ "linux-x86_64": { ...entry, url: first, mirrors: [second] } })] });
  const archive = Buffer.from(await (await fetch(entry.url)).arrayBuffer());
  await page.reload();

  await page.getByRole("button", { name: "开始下载" }).click();
  await expect(page.getByText("2 个 mirror 全失败")).toBeVisible();
  await page.getByText("每个 mirror 失败原因").click();
  const reasons = page.getByTestId("runtime-failures").getByRole("listitem");
  await expect(reasons).toHaveText([`${first}HTTP 404 Not Found 自:${first}`, `${second}HTTP 404 Not Found 自:${second}`]);
  const link = page.getByRole("link", { name: first });
  await expect(link).toHaveAttribute("target", "_blank");
  await shot("runtime-download-all-failed");

  await page.getByRole("button", { name: "打开存放目录" }).click();
  const log = join(host.home, XDG_OPEN_LOG);
  await expect.poll(() => (existsSync(log) ? readFileSync(log, "utf8") : "")).toBe(`${localDataDir(host)}\n`);
  await expect(page.getByText("2 个 mirror 全失败")).toBeVisible();

  const since = (await backend.requests({})).at(-1)?.id ?? 0;
  writeFileSync(join(localDataDir(host), "runtime.zip.download"), archive);
  await page.getByRole("button", { name: "重试" }).click();
  await expectRuntimeInstalled(page, host);
  // The run starts again at the first address, which the host never asked: the archive on disk matched.
  const asked = (await backend.requests({ since })).filter((r) => r.path.includes(phone));
  expect(asked).toEqual([]);
});
