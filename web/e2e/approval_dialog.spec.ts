// A tool call that needs the user's approval, in the page served by kelvro-headless: the
// dialog over the chat page, refused with Escape, allowed once with its button, and the
// command running only after it was allowed; approving a shell command for good grants
// that command, not every command.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { conversationIn, nextToolResult, say } from "./chat_helpers";
import { expect, test } from "./fixtures";

/** Every file of that name below a folder. */
function filesNamed(root: string, name: string): string[] {
  return readdirSync(root, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile() && entry.name === name)
    .map((entry) => join(entry.parentPath, entry.name));
}

test("two shell commands ask one after the other: Escape refuses the first, 本次允许 lets the second run", async ({
  signedIn: { page },
  host,
  shot,
}) => {
  await expect(page.getByRole("textbox", { name: "消息" })).toBeVisible();
  const first = { command: "printf 不该写入 > 拒绝.txt" };
  const second = { command: "printf 已批准 > 批准.txt" };
  await say(page, `/tool bash ${JSON.stringify(first)}\n/tool bash ${JSON.stringify(second)}`);

  const dialog = page.getByRole("dialog");
  await expect(dialog).toContainText("AI 想执行 bash", { timeout: 30_000 });
  await expect(dialog).toContainText("此工具可能改动数据 / 资料库 / 资料文件。请确认后再放行。");
  await expect(dialog.getByTestId("approval-input")).toContainText('"command": "printf 不该写入 > 拒绝.txt"');
  await expect(dialog).toHaveCount(1);
  await shot("chat-approval-dialog");
  await page.keyboard.press("Escape");

  await expect(dialog.getByTestId("approval-input")).toContainText("批准.txt", { timeout: 30_000 });
  await dialog.getByRole("button", { name: "本次允许" }).click();
  await expect(dialog).toHaveCount(0);
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });

  expect(filesNamed(host.home, "拒绝.txt")).toEqual([]);
  const written = filesNamed(host.home, "批准.txt");
  expect(written).toHaveLength(1);
  expect(readFileSync(written[0], "utf8")).toBe("已批准");
});

test("永远允许 on npm test grants that command: npm test runs unasked later, npm test x; rm -rf victim still asks", async ({
  signedIn: app,
  host,
  backend,
  phone,
  shot,
}) => {
  const { page } = app;
  const folder = join(host.home, "grant-work");
  mkdirSync(join(folder, "victim"), { recursive: true });
  writeFileSync(join(folder, "package.json"), JSON.stringify({ name: "w", version: "1.0.0", scripts: { test: "echo tests-ran" } }));
  const policyFile = join(host.dataDir, "com.kelvro.app", "permissions.json");
  await conversationIn(page, app, folder);

  await say(page, '/tool bash {"command":"npm test"}');
  const dialog = page.getByRole("dialog");
  await expect(dialog.getByTestId("approval-grant")).toHaveText(
    "「本会话内允许」「永远允许」只放行这条命令：以后自动允许以npm test开头的命令",
    { timeout: 30_000 },
  );
  await shot("approval-command-grant");
  await dialog.getByRole("button", { name: "永远允许" }).click();
  expect(await nextToolResult(backend, phone, 0)).toContain("tests-ran");
  await expect
    .poll(() => (existsSync(policyFile) ? (JSON.parse(readFileSync(policyFile, "utf8")) as unknown) : null))
    .toEqual({ version: 2, rules: [{ toolName: "bash", content: "npm test", matchMode: "prefix", behavior: "allow", source: "user" }], tools: {} });

  await say(page, '/tool bash {"command":"npm test -- --silent"}');
  expect(await nextToolResult(backend, phone, 1)).toContain("[exit 0]");
  await expect(dialog).toHaveCount(0);

  await say(page, '/tool bash {"command":"npm test x; rm -rf victim"}');
  await expect(dialog.getByTestId("approval-input")).toContainText("rm -rf victim", { timeout: 30_000 });
  await expect(dialog.getByTestId("approval-grant")).toContainText("以后自动允许以npm test开头的命令、以rm开头的命令");
  await shot("approval-compound-command");
  await dialog.getByRole("button", { name: "拒绝" }).click();
  expect(await nextToolResult(backend, phone, 2)).toBe("用户拒绝执行:用户未授权(或已取消)");
  expect(existsSync(join(folder, "victim"))).toBe(true);

  // The grant is listed on its own in 设置 → 权限 and can be taken back.
  await page.getByRole("button", { name: "设置" }).last().click();
  const always = page.locator('[data-settings-section="permissions"]').getByRole("region", { name: "永久信任" });
  await expect(always.getByRole("listitem")).toHaveText(["bash以npm test开头的命令撤销"]);
  await always.scrollIntoViewIfNeeded();
  await shot("permissions-command-grant");
  await always.getByRole("button", { name: "撤销" }).click();
  await expect(always.getByText("空")).toBeVisible();
  await expect.poll(() => (JSON.parse(readFileSync(policyFile, "utf8")) as { rules: unknown[] }).rules).toEqual([]);
});
