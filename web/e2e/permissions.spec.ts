// The permissions section of the settings page: the mode, the trusted tools of
// "permissions.json", and revoking them.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, test } from "./fixtures";

async function openPermissions(page: Page) {
  await page.getByRole("button", { name: "设置" }).last().click();
  const section = page.locator('[data-settings-section="permissions"]');
  await expect(section.getByRole("button", { name: /^默认/ })).toBeVisible();
  return section;
}

test("the permissions section sets the mode and revokes a tool trusted in permissions.json", async ({ signedIn: app, host, shot }) => {
  const { page } = app;
  const dir = join(host.dataDir, "com.kelvro.app");
  const file = join(dir, "permissions.json");
  const rules = [{ toolName: "bash", content: "rm *", matchMode: "wildcard", behavior: "deny", source: "user" }];
  mkdirSync(dir, { recursive: true });
  writeFileSync(file, JSON.stringify({ version: 2, rules, tools: { bash: "always", web_fetch: "never" } }, null, 2));

  let section = await openPermissions(page);
  await expect(section.getByText("工具调用的审批策略：先选 Mode（影响整体），再管理已授权的具体工具")).toBeVisible();
  for (const [label, pressed] of [
    ["默认", "true"],
    ["自动", "false"],
    ["接受编辑", "false"],
    ["绕过", "false"],
  ]) {
    await expect(section.getByRole("button", { name: new RegExp(`^${label}`) })).toHaveAttribute("aria-pressed", pressed);
  }
  const always = section.getByRole("region", { name: "永久信任" });
  const sessionList = section.getByRole("region", { name: "会话信任" });
  await expect(always.getByRole("listitem")).toHaveText(["bash允许所有命令（任何 shell 命令都不再询问）撤销"]);
  await expect(sessionList.getByText("空")).toBeVisible();
  await expect(section.getByText("web_fetch")).toHaveCount(0);
  await always.scrollIntoViewIfNeeded();
  await shot("permissions-every-command");

  await always.getByRole("button", { name: "撤销" }).click();
  await expect(always.getByText("空")).toBeVisible();
  await expect
    .poll(() => JSON.parse(readFileSync(file, "utf8")) as unknown)
    .toEqual({ version: 2, rules, tools: {} });

  await section.getByRole("button", { name: /^绕过/ }).click();
  await expect(section.getByRole("button", { name: /^绕过/ })).toHaveAttribute("aria-pressed", "true");
  await expect(section.getByRole("button", { name: /^默认/ })).toHaveAttribute("aria-pressed", "false");
  const warning = section.getByRole("alert");
  await expect(warning).toHaveText("已绕过所有审批。AI 调用任何工具（含bash危险命令）都不会问你。仅适合自己开发 / 调试时短暂用。");
  await expect(warning.locator("strong")).toHaveText("已绕过所有审批。");
  await expect(warning.locator("code")).toHaveText("bash");
  await section.scrollIntoViewIfNeeded();
  await shot("permissions-bypass");

  await app.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  section = await openPermissions(page);
  await expect(section.getByRole("button", { name: /^绕过/ })).toHaveAttribute("aria-pressed", "true");
  await expect(section.getByRole("alert")).toBeVisible();
  await expect(section.getByRole("region", { name: "永久信任" }).getByText("空")).toBeVisible();
});
