// The 插件 view as a user meets it: the official catalog's browse list and installs, an upgrade
// after a new version is published, a marketplace of another publisher in a git repository
// (served by a loopback `git daemon`, its archive over https), a URL marketplace that poses as
// the official one, the blocklist, and plugin options with a sensitive value.
//
// The catalog is shared by every test of the run, so each test publishes plugins of its own
// (named after its phone) and searches for them.
import { execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { GitDaemon } from "../test/git_daemon";
import { PageFixture } from "../test/page_fixture";
import { expect, test as base, withHost, type SignedInApp } from "./fixtures";

const pages = new PageFixture();
const daemon = new GitDaemon();
const test = base.extend({
  // eslint-disable-next-line no-empty-pattern
  host: async ({}, use, testInfo) => {
    // Sensitive option values go to a file-backed store: no desktop keyring runs here.
    const secretsFile = testInfo.outputPath("secrets.json");
    await withHost(testInfo, (env) => env, use, [...pages.hostArgs(), "--secrets-file", secretsFile]);
  },
});
test.beforeAll(async () => {
  await pages.start();
  await daemon.start();
});
test.afterAll(async () => {
  await daemon.stop();
  await pages.stop();
});

/** Waits that cross the host, the backend or git allow a loaded machine. */
const LONG = { timeout: 60_000 };
const MANIFEST_PATH = ".kelvro-plugin/marketplace.json";

/** A plugin archive: the files below one wrapper folder named after the plugin (Python's zipfile). */
function pluginZip(name: string, files: Record<string, string>): Buffer {
  const dir = mkdtempSync(join(tmpdir(), "kelvro-zip-"));
  try {
    const out = join(dir, "p.zip");
    const script = [
      "import json, sys, zipfile",
      "files = json.load(sys.stdin)",
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:",
      "    for path, text in files.items():",
      "        z.writestr(sys.argv[2] + '/' + path, text)",
    ].join("\n");
    execFileSync("python3", ["-c", script, out, name], { input: JSON.stringify(files) });
    return readFileSync(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const sha256 = (data: Buffer) => createHash("sha256").update(data).digest("hex");
const pluginsDir = (home: string) => join(home, "Documents", "kelvro", "plugins");

async function openPlugins(page: Page, tab: "已装" | "浏览" | "源") {
  const view = page.getByTestId("plugin-settings");
  if (!(await view.isVisible())) await page.getByRole("button", { name: "插件" }).click();
  await expect(view).toBeVisible(LONG);
  await view.getByRole("tab", { name: tab }).click();
}

/** Searches the browse list for `name` and answers its row. */
async function findInBrowse(page: Page, name: string) {
  const browse = page.getByTestId("plugins-browse");
  await browse.getByPlaceholder("搜 plugin（按名 / 描述）").fill(name);
  await browse.getByRole("button", { name: "搜索" }).click();
  const row = browse.getByTestId("browse-item").filter({ hasText: name });
  await expect(row).toBeVisible(LONG);
  return row;
}

/** Installs from the open detail dialog and waits for the success line. */
async function installFromDialog(page: Page, label: string | RegExp) {
  const dialog = page.getByRole("dialog");
  const primary = dialog.getByRole("button", { name: label });
  await expect(primary).toBeEnabled(LONG);
  await primary.click();
  await expect(dialog.getByText("安装成功，已加载")).toBeVisible(LONG);
  await expect(dialog.getByRole("button", { name: "已装" })).toBeVisible();
}

const pluginRow = (page: Page, name: string) => page.getByTestId("plugin-row").and(page.locator(`[data-plugin="${name}"]`));

/** The catalog's download count of a published plugin (its public detail). */
async function downloadCount(origin: string, id: string): Promise<number | undefined> {
  const res = await fetch(`${origin}/api/marketplace/plugins/${encodeURIComponent(id)}`);
  return ((await res.json()) as { data?: { downloadCount?: number } }).data?.downloadCount;
}

function provenance(home: string, name: string): Record<string, unknown> {
  return JSON.parse(readFileSync(join(pluginsDir(home), name, ".kelvro-source.json"), "utf8")) as Record<string, unknown>;
}

/** Calls the backend's API as the signed-in user. */
function api(app: SignedInApp, origin: string) {
  return async (method: string, path: string, body?: unknown): Promise<unknown> => {
    const res = await fetch(`${origin}${path}`, {
      method,
      headers: { Authorization: `Bearer ${app.session.accessToken}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    expect(res.ok, `${method} ${path}: ${res.status}`).toBe(true);
    return ((await res.json()) as { data: unknown }).data;
  };
}

test("the official catalog: browse, the detail dialog, install; the row is enabled and trusted and the count rises", async ({
  signedIn: app,
  host,
  backend,
  phone,
  shot,
}) => {
  const { page } = app;
  const name = `e2e-notes-${phone}`;
  const published = await backend.publishPlugin({
    name,
    version: "1.0.0",
    description: "会议纪要整理技能",
    author: "E2E 作者",
    category: "skill",
    tags: ["纪要", "会议"],
    manifest: { skills: "skills", repository: "https://code.kelvro.test/notes" },
    files: { "skills/minutes.md": "---\nname: minutes\ndescription: 整理会议纪要\n---\n\n请整理会议纪要。\n" },
  });

  await openPlugins(page, "浏览");
  const browse = page.getByTestId("plugins-browse");
  // The stand-in's demo plugins and ours, all from the official catalog (no source badge).
  await expect(browse.getByTestId("browse-item").filter({ hasText: "writing-helper" }).first()).toBeVisible(LONG);
  await expect(browse.getByTestId("browse-item").filter({ hasText: "daily-report" }).first()).toBeVisible();
  await shot("market-browse-official");

  const row = await findInBrowse(page, name);
  await expect(row).toContainText("v1.0.0");
  await expect(row).toContainText("会议纪要整理技能");
  await row.click();
  const dialog = page.getByRole("dialog");
  await expect(dialog.getByText("YQ 官方", { exact: true })).toBeVisible();
  await expect(dialog).toContainText("作者:E2E 作者");
  await expect(dialog).toContainText("下载数:0");
  await expect(dialog.getByRole("button", { name: "https://code.kelvro.test/notes" })).toBeVisible(LONG);
  await expect(dialog.getByRole("button", { name: "安装", exact: true })).toBeEnabled(LONG);
  await shot("market-detail-official");

  await installFromDialog(page, "安装");
  await shot("market-installed-official");
  await dialog.getByRole("button", { name: "关闭" }).first().click();
  await expect(dialog).toBeHidden();
  // The browse row now says it is installed.
  await expect(row).toContainText("已装");

  await openPlugins(page, "已装");
  const installed = pluginRow(page, name);
  await expect(installed).toContainText("已启用", LONG);
  await expect(installed).toContainText("提供: skills · v1.0.0");
  await expect(installed.getByText("未信任")).toHaveCount(0);
  await expect(installed.getByRole("checkbox")).toBeChecked();
  await shot("market-installed-row");
  // Its skill is among the agent's skills at once, without a restart.
  await page.getByRole("button", { name: "设置" }).last().click();
  await expect(page.locator('[data-settings-section="skills"] [data-skill-name="minutes"]')).toContainText("整理会议纪要", LONG);

  expect(provenance(host.home, name)).toMatchObject({ sourceId: "official", sourceName: "YQ 官方", sourceKind: "official" });
  expect(existsSync(join(pluginsDir(host.home), name, "skills", "minutes.md"))).toBe(true);
  await expect.poll(() => downloadCount(backend.origin, published.id), LONG).toBe(1);
  expect(app.problems).toEqual([]);
});

test("a newer version in the catalog: 重新加载 offers it on the row and the dialog upgrades", async ({ signedIn: app, backend, phone, shot }) => {
  const { page } = app;
  const name = `e2e-upgrade-${phone}`;
  await backend.publishPlugin({ name, version: "1.2.0", description: "升级演示", category: "skill" });
  await openPlugins(page, "浏览");
  await (await findInBrowse(page, name)).click();
  await installFromDialog(page, "安装");
  await page.getByRole("dialog").getByRole("button", { name: "关闭" }).first().click();

  await backend.publishPlugin({ name, version: "1.3.0", description: "升级演示", category: "skill" });
  await openPlugins(page, "已装");
  const row = pluginRow(page, name);
  await expect(row).toContainText("v1.2.0", LONG);
  await page.getByRole("button", { name: "重新加载" }).click();
  const offer = row.getByRole("button", { name: "v1.3.0" });
  await expect(offer).toBeVisible(LONG);
  await shot("market-upgrade-offered");

  await offer.click();
  const dialog = page.getByRole("dialog");
  await expect(dialog.getByRole("button", { name: "升级 v1.2.0 → v1.3.0" })).toBeEnabled(LONG);
  await shot("market-upgrade-dialog");
  await installFromDialog(page, "升级 v1.2.0 → v1.3.0");
  await dialog.getByRole("button", { name: "关闭" }).first().click();
  await expect(dialog).toBeHidden();
  await expect(row).toContainText("未声明任何扩展 · v1.3.0", LONG);
  await expect(row.getByRole("button", { name: "v1.3.0" })).toHaveCount(0);
  await shot("market-upgraded-row");
  expect(app.problems).toEqual([]);
});

test("a git marketplace: added and trusted in 源, browsed with its badge, installed untrusted, trusted on 启用; then blocklisted", async ({
  signedIn: app,
  host,
  backend,
  phone,
  shot,
}) => {
  const { page } = app;
  const name = `e2e-git-${phone}`;
  const archive = pluginZip(name, {
    "manifest.json": JSON.stringify({ name, version: "0.4.0", description: "第三方格式化工具" }),
    "README.md": "# formatter\n",
    // Enough bytes that the download is seen in progress.
    "data/table.txt": randomBytes(300_000).toString("base64"),
  });
  const downloadUrl = `https://127.0.0.1:${pages.address.port}/archives/${name}.zip`;
  const archivePath = `/archives/${name}.zip`;
  const HELD_AT = 64 * 1024;
  pages.route(archivePath, { headers: { "content-type": "application/zip" }, bodyBase64: archive.toString("base64"), holdAfterBytes: HELD_AT });
  const repo = `acme-${phone}`;
  const gitUrl = await daemon.create(repo, {
    [MANIFEST_PATH]: JSON.stringify({
      name: "acme-tools",
      owner: { name: "Acme" },
      plugins: [
        {
          name,
          version: "0.4.0",
          description: "第三方格式化工具",
          author: "Acme",
          category: "skill",
          downloadUrl,
          zipSha256: sha256(archive).toUpperCase(),
          zipSizeBytes: archive.length,
          manifest: JSON.stringify({ name, version: "0.4.0", repository: "git@code.kelvro.test:acme/formatter.git" }),
        },
        { name: "Not A Valid Name", version: "1.0.0", downloadUrl, zipSha256: sha256(archive) },
      ],
    }),
  });

  await openPlugins(page, "源");
  const sources = page.getByTestId("plugins-sources");
  await expect(sources.getByText("还没加第三方源。点「添加源」加 url / github / git。")).toBeVisible();
  await sources.getByRole("button", { name: "添加源" }).click();
  const add = page.getByRole("dialog");
  await add.getByRole("button", { name: "git", exact: true }).click();
  await add.getByRole("textbox", { name: "显示名" }).fill("Acme 工具");
  // A scheme git is not asked to fetch from is refused; the form keeps what was typed.
  await add.getByRole("textbox", { name: "git URL" }).fill("ftp://127.0.0.1/acme.git");
  await add.getByRole("button", { name: "添加", exact: true }).click();
  await expect(add.getByRole("alert")).toHaveText("git URL 需 http(s):// / git:// / ssh:// / git@ 开头");
  await expect(add.getByRole("textbox", { name: "显示名" })).toHaveValue("Acme 工具");
  await add.getByRole("textbox", { name: "git URL" }).fill(gitUrl);
  await shot("market-add-git-source");
  await add.getByRole("button", { name: "添加", exact: true }).click();
  await expect(add).toBeHidden();

  const sourceRow = sources.getByTestId("source-row");
  await expect(sourceRow).toContainText("Acme 工具");
  await expect(sourceRow).toContainText("未信任");
  await expect(sourceRow).toContainText("git 仓库");
  await expect(sourceRow).toContainText(gitUrl);
  // The same address again is the same source.
  await sources.getByRole("button", { name: "添加源" }).click();
  await add.getByRole("button", { name: "git", exact: true }).click();
  await add.getByRole("textbox", { name: "显示名" }).fill("Acme 又一次");
  await add.getByRole("textbox", { name: "git URL" }).fill(gitUrl);
  await add.getByRole("button", { name: "添加", exact: true }).click();
  await expect(add.getByRole("alert")).toHaveText(`source id 已存在: git:${gitUrl}#default@default`);
  await add.getByRole("button", { name: "取消" }).click();
  await expect(add).toBeHidden();

  await sourceRow.getByRole("button", { name: "信任此源" }).click();
  await expect(sourceRow).toContainText("已信任");
  await sourceRow.getByRole("button", { name: "立即刷新" }).click();
  await expect(sourceRow).toContainText("上次刷新", LONG);
  await shot("market-git-source-trusted");

  await openPlugins(page, "浏览");
  const item = await findInBrowse(page, name);
  await expect(item).toContainText("Acme 工具");
  await expect(item).toContainText("v0.4.0");
  // The entry the manifest's checks refuse is left out.
  await expect(page.getByTestId("browse-item").filter({ hasText: "Not A Valid Name" })).toHaveCount(0);
  await expect(page.getByTestId("browse-source-error")).toHaveCount(0);
  await shot("market-browse-git");
  await item.click();
  const dialog = page.getByRole("dialog");
  await expect(dialog).toContainText("来源: Acme 工具 (第三方)");
  await expect(dialog).toContainText("此 plugin 来自第三方 marketplace「Acme 工具」，未经 YQ 官方审核。");
  // A git@ address is shown for copying, not as a link.
  await expect(dialog.getByTestId("plugin-source-text")).toHaveText("git@code.kelvro.test:acme/formatter.git");
  await expect(dialog.getByRole("button", { name: /git@/ })).toHaveCount(0);
  await shot("market-detail-git");

  // The archive's server holds the rest of it: the dialog shows the download under way and
  // cannot be closed until the install has ended.
  await dialog.getByRole("button", { name: "安装", exact: true }).click();
  const box = dialog.getByTestId("plugin-install-box");
  await expect(box).toContainText("下载中", LONG);
  await expect(box.getByRole("progressbar")).toBeVisible();
  await expect(box).toContainText(`64.0 KB / ${(archive.length / 1024).toFixed(1)} KB`, LONG);
  await expect(dialog.getByRole("button", { name: "安装中…" })).toBeDisabled();
  await dialog.getByRole("button", { name: "关闭" }).first().click();
  await expect(dialog).toBeVisible();
  await expect(dialog.getByRole("button", { name: "关闭" }).last()).toBeDisabled();
  await shot("market-install-progress");
  pages.release(archivePath);
  await expect(dialog.getByText("安装成功，已加载")).toBeVisible(LONG);
  await dialog.getByRole("button", { name: "关闭" }).first().click();
  await expect(dialog).toBeHidden();

  await openPlugins(page, "已装");
  const row = pluginRow(page, name);
  // Untrusted, it does not run, and the row says so: no 已启用, no ticked box, 信任 at hand.
  await expect(row).toContainText("未信任", LONG);
  await expect(row.getByTestId("plugin-status")).toHaveText("未运行");
  await expect(row.getByRole("checkbox")).not.toBeChecked();
  await expect(row.getByRole("button", { name: "信任", exact: true })).toBeVisible();
  expect(provenance(host.home, name)).toMatchObject({ sourceId: `git:${gitUrl}#default@default`, sourceName: "Acme 工具", sourceKind: "git" });
  await shot("market-git-installed-untrusted");

  // Ticking it asks for trust first and changes nothing yet.
  await row.getByRole("checkbox").click();
  const trust = page.getByRole("dialog");
  await expect(trust.getByText("启用未信任的 plugin?")).toBeVisible();
  await expect(trust).toContainText(`Plugin: ${name}`);
  await expect(trust).toContainText("来源: Acme 工具（git 仓库）");
  await expect(row.getByRole("checkbox")).not.toBeChecked();
  await shot("market-trust-dialog");
  await trust.getByRole("button", { name: "信任并启用" }).click();
  await expect(trust).toBeHidden();
  await expect(row).toContainText("已启用");
  await expect(row.getByText("未信任")).toHaveCount(0);
  await expect(row.getByRole("checkbox")).toBeChecked();
  await shot("market-git-trusted-enabled");

  // The backend's blocklist names it: after a restart of the page it is blocked.
  await backend.call("POST", "/users/admin", { phone, isAdmin: true });
  const call = api(app, backend.origin);
  await call("POST", "/api/admin/marketplace/blocklist", { pluginName: name, versionGlob: "*", reason: "e2e 熔断" });
  try {
    await app.reload();
    await expect.poll(() => page.evaluate(() => localStorage.getItem("kelvro.plugin.blocklist.v1") ?? ""), LONG).toContain(name);
    await app.reload();
    await openPlugins(page, "已装");
    await expect(row).toContainText("已被禁", LONG);
    await expect(row.getByText("未信任")).toHaveCount(0);
    await expect(row.getByRole("checkbox")).toBeDisabled();
    await shot("market-blocked-row");
  } finally {
    const { entries } = (await call("GET", "/api/admin/marketplace/blocklist")) as { entries: { id: string | number; pluginName: string }[] };
    for (const entry of entries.filter((e) => e.pluginName === name)) {
      await call("DELETE", `/api/admin/marketplace/blocklist/${encodeURIComponent(String(entry.id))}`);
    }
  }
  expect(app.problems).toEqual([]);
});

test("a URL marketplace whose manifest takes the official name fails on the browse tab and its source row", async ({ signedIn: app, phone, shot }) => {
  const { page } = app;
  pages.route(`/markets/${phone}/marketplace.json`, {
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ name: "yq-official", plugins: [] }),
  });
  const address = `https://pages.kelvro.test:${pages.address.port}/markets/${phone}/marketplace.json`;

  await openPlugins(page, "源");
  const sources = page.getByTestId("plugins-sources");
  await sources.getByRole("button", { name: "添加源" }).click();
  const add = page.getByRole("dialog");
  await add.getByRole("button", { name: "url", exact: true }).click();
  await add.getByRole("textbox", { name: "显示名" }).fill("镜像站");
  await add.getByRole("textbox", { name: "marketplace.json URL" }).fill(address.replace("https://", "http://"));
  await add.getByRole("button", { name: "添加", exact: true }).click();
  await expect(add.getByRole("alert")).toHaveText("URL 必须 https:// 开头");
  await add.getByRole("textbox", { name: "marketplace.json URL" }).fill(address);
  await add.getByRole("button", { name: "添加", exact: true }).click();
  await expect(add).toBeHidden();
  const sourceRow = sources.getByTestId("source-row");
  await expect(sourceRow).toContainText("URL marketplace");
  await sourceRow.getByRole("button", { name: "信任此源" }).click();
  await expect(sourceRow).toContainText("已信任");

  const refused = 'marketplace 名 "yq-official" 是 YQ 保留名字，第三方不可使用';
  await openPlugins(page, "浏览");
  await expect(page.getByTestId("browse-source-error")).toHaveText(`源「镜像站」失败：${refused}`, LONG);
  // The official catalog still lists its plugins.
  await expect(page.getByTestId("browse-item").filter({ hasText: "writing-helper" }).first()).toBeVisible(LONG);
  await shot("market-browse-reserved-name");

  await openPlugins(page, "源");
  await expect(sourceRow.getByTestId("source-last-error")).toHaveText(refused, LONG);
  await shot("market-source-reserved-name");
  expect(app.problems).toEqual([]);
});

test("options of an installed plugin: a sensitive value goes to the secrets store, not to local storage", async ({
  signedIn: app,
  backend,
  phone,
  shot,
}, testInfo) => {
  const { page } = app;
  const name = `e2e-options-${phone}`;
  await backend.publishPlugin({
    name,
    version: "2.0.0",
    description: "带配置项的插件",
    category: "mcp",
    manifest: {
      userConfig: {
        apiToken: { label: "访问令牌", description: "服务的 API token", sensitive: true, required: true },
        region: { label: "区域", default: "cn-east" },
      },
    },
  });
  await openPlugins(page, "浏览");
  await (await findInBrowse(page, name)).click();
  await installFromDialog(page, "安装");
  await page.getByRole("dialog").getByRole("button", { name: "关闭" }).first().click();

  await openPlugins(page, "已装");
  const row = pluginRow(page, name);
  await row.getByRole("button", { name: "编辑 plugin 配置" }).click();
  const dialog = page.getByRole("dialog");
  await expect(dialog.getByText(`${name} 配置`)).toBeVisible();
  const token = dialog.getByRole("textbox", { name: "访问令牌" }).or(dialog.getByLabel("访问令牌"));
  await expect(token).toHaveAttribute("type", "password");
  await expect(dialog.getByText("有必填项未填 — plugin 可能无法正常工作")).toBeVisible();
  await expect(dialog.getByLabel("区域")).toHaveValue("cn-east");
  await shot("market-options-empty");

  const secret = `tok-${phone}-e2e`;
  await token.fill(secret);
  await dialog.getByRole("button", { name: "保存" }).click();
  await expect(dialog.getByText("已保存（下次 LSP/MCP 重启生效）")).toBeVisible(LONG);
  await expect(dialog.getByText("有必填项未填 — plugin 可能无法正常工作")).toHaveCount(0);
  await shot("market-options-saved");

  const secretsFile = testInfo.outputPath("secrets.json");
  await expect.poll(() => (existsSync(secretsFile) ? readFileSync(secretsFile, "utf8") : ""), LONG).toContain(secret);
  const stored = await page.evaluate(() => JSON.stringify(Object.fromEntries(Object.entries(localStorage))));
  expect(stored).not.toContain(secret);
  expect(app.problems).toEqual([]);
});
