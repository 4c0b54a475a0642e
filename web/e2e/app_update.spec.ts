// The program's own update, as a user meets it: a release published to the stand-in is
// offered in the title bar, downloaded with its signature checked by the host, installed
// and the program restarted. Releases are the backend's for every host at once: this file's
// hosts run as version 0.0.1 and its releases are 0.0.2, which no other host (0.1.16) takes
// for an update; its tests run one after another.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "./fixtures";

/** A key pair of the test's own, a small executable as the new program, and its package. */
function makeRelease() {
  const dir = mkdtempSync(join(tmpdir(), "kelvro-release-"));
  const pub = join(dir, "key.pub");
  const sec = join(dir, "key.sec");
  execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", sec], { stdio: "ignore" });
  const exe = Buffer.concat([readFileSync("/bin/true"), Buffer.from("\nkelvro 0.0.2\n")]);
  writeFileSync(join(dir, "kelvro"), exe);
  const pkg = execFileSync("gzip", ["-9", "-n", "-c", join(dir, "kelvro")]);
  const pkgPath = join(dir, "kelvro-linux-x86_64.gz");
  writeFileSync(pkgPath, pkg);
  execFileSync("minisign", ["-S", "-s", sec, "-m", pkgPath, "-t", "kelvro 0.0.2 linux-x86_64"], { stdio: "ignore" });
  return {
    dir,
    exe,
    pkg,
    minisig: readFileSync(`${pkgPath}.minisig`, "utf8"),
    pubkey: readFileSync(pub).toString("base64"),
  };
}

const release = makeRelease();
const installPath = join(release.dir, "installed-kelvro");

test.use({ hostArgs: ["--app-version", "0.0.1", "--updater-pubkey", release.pubkey, "--updater-install-path", installPath] });

test.describe.configure({ mode: "serial" });

test.afterEach(async ({ backend }) => {
  await backend.clearUpdates();
  rmSync(installPath, { force: true });
});
test.afterAll(() => rmSync(release.dir, { recursive: true, force: true }));

const publish = (backend: { publishUpdate: (r: Record<string, unknown>) => Promise<unknown> }, extra: Record<string, unknown> = {}) =>
  backend.publishUpdate({
    version: "0.0.2",
    notes: "## 新功能\n\n- **更快**的启动\n- 修复若干问题",
    pub_date: "2026-12-01T08:00:00Z",
    packageBase64: release.pkg.toString("base64"),
    minisig: release.minisig,
    ...extra,
  });

test("an offered release is downloaded, verified, installed and the program restarted", async ({ signedIn, backend, shot }) => {
  const { page } = signedIn;
  await publish(backend);
  await signedIn.reload();
  const button = page.getByRole("button", { name: "有新版本可用" });
  await button.click();
  const dialog = page.getByRole("dialog");
  await expect(dialog.getByRole("heading", { name: "发现新版本 v0.0.2" })).toBeVisible();
  // The notes drawn as Markdown.
  await expect(dialog.getByRole("heading", { name: "新功能" })).toBeVisible();
  await expect(dialog.locator("strong", { hasText: "更快" })).toBeVisible();
  await shot("update-offer");

  await dialog.getByRole("button", { name: "立即更新" }).click();
  await expect(dialog.getByRole("heading", { name: "v0.0.2 已准备就绪" })).toBeVisible();
  await expect(dialog).toContainText("下载完成，重启后自动安装。");
  await shot("update-ready");
  expect(existsSync(installPath)).toBe(false);

  await dialog.getByRole("button", { name: "立即重启安装" }).click();
  await expect.poll(() => existsSync(installPath) && readFileSync(installPath).equals(release.exe)).toBe(true);
  await expect.poll(async () => (await signedIn.windowState()).visible).toBe(false);
  expect(await signedIn.call<string[]>("headless_updater_restarts")).toEqual([installPath]);
});

test("a package with one changed byte is refused and nothing is installed", async ({ signedIn, backend }) => {
  const { page } = signedIn;
  const broken = Buffer.from(release.pkg);
  broken[Math.floor(broken.length / 2)] ^= 0x01;
  await publish(backend, { packageBase64: broken.toString("base64") });
  await signedIn.reload();
  await page.getByRole("button", { name: "有新版本可用" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "立即更新" }).click();
  await expect(dialog.getByRole("heading", { name: "v0.0.2 下载失败" })).toBeVisible();
  await expect(dialog).toContainText("更新包签名校验失败");
  expect(existsSync(installPath)).toBe(false);
  // Put off: the button goes until the next check.
  await dialog.getByRole("button", { name: "稍后再试" }).click();
  await expect(page.getByRole("button", { name: "有新版本可用" })).toBeHidden();
});

test("a forced release opens the dialog by itself and Escape keeps it", async ({ signedIn, backend }) => {
  const { page } = signedIn;
  await publish(backend, { force: true });
  await signedIn.reload();
  const dialog = page.getByRole("dialog");
  await expect(dialog.getByRole("heading", { name: "需要更新才能继续使用" })).toBeVisible();
  await expect(dialog).toContainText("当前版本过低，需要更新到 v0.0.2 才能继续使用。");
  await page.keyboard.press("Escape");
  await expect(dialog).toBeVisible();
  await expect(dialog.getByRole("button", { name: "稍后" })).toHaveCount(0);
  await expect(dialog.getByRole("button", { name: "关闭" })).toHaveCount(0);
});

/**
 * The package served from a loopback server of the test's own: the first half at once, the
 * rest when the test lets it go, so that the dialog can be closed while the download runs.
 */
async function heldPackageServer(pkg: Buffer) {
  let letGo!: () => void;
  const released = new Promise<void>((resolve) => (letGo = resolve));
  let fetches = 0;
  let served!: () => void;
  const allServed = new Promise<void>((resolve) => (served = resolve));
  const server: Server = createServer((req, res) => {
    fetches++;
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(pkg.length) });
    const half = Math.floor(pkg.length / 2);
    res.write(pkg.subarray(0, half));
    void released.then(() => res.end(pkg.subarray(half), served));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/kelvro-linux-x86_64.gz`,
    fetches: () => fetches,
    letGo,
    allServed,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}

test("a download whose dialog is closed still completes, and the next offer installs it without downloading again", async ({ signedIn, backend, shot }) => {
  const { page } = signedIn;
  const held = await heldPackageServer(release.pkg);
  try {
    await publish(backend, { url: held.url });
    await signedIn.reload();
    await page.getByRole("button", { name: "有新版本可用" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "立即更新" }).click();
    await expect(dialog.getByRole("heading", { name: "正在下载 v0.0.2…" })).toBeVisible();
    await expect.poll(() => held.fetches()).toBe(1);
    await shot("update-downloading");
    // Closed mid-download: the dialog and the title-bar button go, the download goes on.
    await page.keyboard.press("Escape");
    await expect(dialog).toBeHidden();
    await expect(page.getByRole("button", { name: "有新版本可用" })).toBeHidden();
    held.letGo();
    await held.allServed;

    // The next check offers the version again; taking it uses the package already downloaded.
    await page.getByRole("button", { name: "设置" }).last().click();
    await page.getByRole("button", { name: "立即检查" }).click();
    await page.getByRole("button", { name: "有新版本可用" }).click();
    await dialog.getByRole("button", { name: "立即更新" }).click();
    await expect(dialog.getByRole("heading", { name: "v0.0.2 已准备就绪" })).toBeVisible();
    expect(held.fetches()).toBe(1);
    await dialog.getByRole("button", { name: "立即重启安装" }).click();
    await expect.poll(() => existsSync(installPath) && readFileSync(installPath).equals(release.exe)).toBe(true);
    expect(held.fetches()).toBe(1);
  } finally {
    await held.close();
  }
});
