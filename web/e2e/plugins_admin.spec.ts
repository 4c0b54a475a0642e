// The administration page (blocklist, upload, publishing) and plugins placed in the plugins
// folder by hand: their output styles after a restart of the page, and the blocklist's effect.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, test } from "./fixtures";

/** A plugin archive with one manifest.json, written by Python's zipfile. */
function makeZip(path: string, manifest: Record<string, unknown>): string {
  const script = "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n    z.writestr('manifest.json', sys.argv[2])";
  execFileSync("python3", ["-c", script, path, JSON.stringify(manifest)]);
  return path;
}

async function openAdminPage(page: Page) {
  await page.getByRole("button", { name: "管理员" }).click();
  await expect(page.getByTestId("admin-pages")).toBeVisible();
}

test("an administrator keeps the blocklist and uploads and publishes plugins", async ({ signedIn: app, backend, phone, shot }, testInfo) => {
  const { page } = app;
  const catalogStatus = async (name: string) => {
    const catalog = await backend.call<{ plugins?: { name: string; status: string }[] } | { name: string; status: string }[]>("GET", "/plugins");
    const records = Array.isArray(catalog) ? catalog : (catalog.plugins ?? []);
    return records.find((p) => p.name === name)?.status;
  };
  await backend.call("POST", "/users/admin", { phone, isAdmin: true });
  await app.reload();
  await openAdminPage(page);
  await expect(page.getByText("YQ 团队专用 — 远程熔断 plugin / 上下架 / 用户与配额管理。")).toBeVisible();

  // A name the rules refuse never reaches the backend; the inputs stay.
  const name = `e2e-block-${phone}`;
  await page.getByRole("button", { name: "加条目" }).click();
  const addDialog = page.getByRole("dialog");
  await addDialog.getByPlaceholder("evil-plugin").fill("Evil");
  await addDialog.getByRole("textbox", { name: /reason/ }).fill("上传剪贴板");
  await addDialog.getByRole("button", { name: "加条目" }).click();
  await expect(addDialog.getByRole("alert")).toHaveText("pluginName 需 kebab-case，1-64 字符");
  expect(await backend.requests({ path: "/api/admin/marketplace/blocklist", method: "POST", phone })).toHaveLength(0);
  await shot("admin-blocklist-refused");

  await addDialog.getByPlaceholder("evil-plugin").fill(name);
  await addDialog.getByPlaceholder("* / 1.2.3 / <=1.5.0").fill("<=1.5.0");
  await addDialog.getByRole("button", { name: "加条目" }).click();
  await expect(addDialog).toBeHidden();
  const row = page.getByTestId("blocklist-entry").filter({ hasText: name });
  await expect(row).toContainText("上传剪贴板");
  await expect(row).toContainText(`添加: ${phone} · `);
  await row.scrollIntoViewIfNeeded();
  await shot("admin-blocklist-listed");

  await row.getByTitle("移除此条目").click();
  const removeDialog = page.getByRole("dialog");
  await expect(removeDialog).toContainText(`Plugin: ${name}@<=1.5.0`);
  await shot("admin-blocklist-remove-dialog");
  await removeDialog.getByRole("button", { name: "移除" }).click();
  await expect(removeDialog).toBeHidden();
  await expect(row).toHaveCount(0);

  // An archive chosen with the picker: uploaded, then published.
  const picked = makeZip(testInfo.outputPath("picked.zip"), { name: `e2e-pick-${phone}`, version: "1.2.0" });
  mkdirSync(testInfo.outputDir, { recursive: true });
  await page.locator('input[type="file"][accept=".zip,application/zip"]').setInputFiles(picked);
  const held = page.getByTestId("admin-held-file");
  await expect(held).toContainText("picked.zip");
  await expect(held).toContainText("· SHA256=");
  await page.getByRole("button", { name: "上传到 COS" }).click();
  const result = page.getByTestId("admin-upload-result");
  await expect(result).toContainText(`name: e2e-pick-${phone}`);
  await expect(result).toContainText("version: v1.2.0");
  await expect(result).toContainText("pending");
  await expect(page.getByRole("alert")).toHaveCount(0);
  await page.getByRole("button", { name: "立即发布（status=published）" }).click();
  await expect(result.getByText("已发布")).toBeVisible();
  await expect(page.getByRole("button", { name: "上传到 COS" })).toBeDisabled();
  await shot("admin-upload-published");
  expect(await catalogStatus(`e2e-pick-${phone}`)).toBe("published");

  // An archive dropped on the window's drop zone arrives as a path.
  await page.getByTitle("清除").click();
  await expect(held).toHaveCount(0);
  const dropped = makeZip(join(testInfo.outputDir, "dropped.zip"), { name: `e2e-drop-${phone}`, version: "0.1.0" });
  const zone = page.getByTestId("admin-drop-zone");
  const box = (await zone.boundingBox())!;
  const ratio = await page.evaluate(() => window.devicePixelRatio);
  const at = { x: Math.round((box.x + box.width / 2) * ratio), y: Math.round((box.y + box.height / 2) * ratio) };
  await app.dragDrop("enter", [dropped], at);
  await app.dragDrop("over", [], at);
  await expect(zone).toHaveAttribute("data-dragging", "true");
  await shot("admin-upload-dragging");
  await app.dragDrop("drop", [dropped], at);
  await expect(held).toContainText("dropped.zip");
  await expect(held).toContainText("· SHA256=");
  await page.getByRole("button", { name: "上传到 COS" }).click();
  await expect(result).toContainText(`name: e2e-drop-${phone}`);
  await page.getByRole("button", { name: "立即发布（status=published）" }).click();
  await expect(result.getByText("已发布")).toBeVisible();
  await shot("admin-upload-dropped");
  expect(await catalogStatus(`e2e-drop-${phone}`)).toBe("published");
  expect(app.problems.filter((p) => !p.includes("favicon"))).toEqual([]);
});

test("a trusted hand-placed plugin brings its output style; blocklisted, it is gone", async ({ signedIn: app, host, backend, phone, shot }) => {
  const { page } = app;
  const root = join(host.home, "Documents", "kelvro", "plugins", "docs-kit");
  mkdirSync(join(root, "styles"), { recursive: true });
  writeFileSync(join(root, "manifest.json"), JSON.stringify({ name: "docs-kit", version: "1.0.0", outputStyles: "styles" }));
  writeFileSync(join(root, "styles", "brief.md"), "---\ndescription: 简报风格，只写要点\n---\n只写三条要点。\n");

  const section = page.locator('[data-settings-section="outputStyle"]');
  const openStyles = async () => {
    await page.getByRole("button", { name: "设置" }).last().click();
    await section.scrollIntoViewIfNeeded();
  };

  // Copied in by hand, it is not trusted: nothing shows.
  await app.reload();
  await openStyles();
  await expect(section.getByRole("button", { name: /^default/ })).toBeVisible();
  await expect(section.getByRole("button", { name: /docs-kit:brief/ })).toHaveCount(0);

  await page.evaluate(() => localStorage.setItem("kelvro.plugins.trusted.v1", JSON.stringify(["docs-kit"])));
  await app.reload();
  await openStyles();
  await expect(section.getByRole("button", { name: /docs-kit:brief/ })).toBeVisible();
  await expect(section.getByText("简报风格，只写要点")).toBeVisible();
  await shot("plugin-style-trusted");

  // The blocklist the backend serves: the next start fetches it and the plugin is out.
  await backend.call("POST", "/users/admin", { phone, isAdmin: true });
  const api = (method: string, path: string, body?: unknown) =>
    fetch(`${backend.origin}${path}`, {
      method,
      headers: { Authorization: `Bearer ${app.session.accessToken}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    }).then(async (res) => {
      expect(res.ok, `${method} ${path}: ${res.status}`).toBe(true);
      return ((await res.json()) as { data: unknown }).data;
    });
  await api("POST", "/api/admin/marketplace/blocklist", { pluginName: "docs-kit", versionGlob: "<2.0.0", reason: "e2e 熔断" });
  try {
    await app.reload();
    // The poll stores the list; the rescan at the next start sees it.
    await expect.poll(() => page.evaluate(() => localStorage.getItem("kelvro.plugin.blocklist.v1") ?? "")).toContain("docs-kit");
    await app.reload();
    await openStyles();
    await expect(section.getByRole("button", { name: /^default/ })).toBeVisible();
    await expect(section.getByRole("button", { name: /docs-kit:brief/ })).toHaveCount(0);
    await shot("plugin-style-blocklisted");
  } finally {
    const { entries } = (await api("GET", "/api/admin/marketplace/blocklist")) as { entries: { id: string | number; pluginName: string; reason: string }[] };
    for (const entry of entries.filter((e) => e.pluginName === "docs-kit" && e.reason === "e2e 熔断")) {
      await api("DELETE", `/api/admin/marketplace/blocklist/${encodeURIComponent(String(entry.id))}`);
    }
  }
});
