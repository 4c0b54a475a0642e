// Shell commands, git and notebooks from the agent in the chat page, against the stand-in
// backend: bash asks first and refuses hidden shapes without asking, git_status reports the
// folder's repository, a worktree is made after approval, notebook changes ask and reads do not.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { allowOnce, conversationIn, nextToolResult, say } from "./chat_helpers";
import { expect, test } from "./fixtures";

const git = (cwd: string, ...args: string[]) =>
  execFileSync("git", ["-c", "user.name=t", "-c", "user.email=t@e", "-c", "init.defaultBranch=main", ...args], {
    cwd,
    encoding: "utf8",
  });


test("bash asks before running and refuses a command substitution without asking", async ({ signedIn: app, host, backend, phone, shot }) => {
  const { page } = app;
  const folder = join(host.home, "shell-work");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "notes.txt"), "hello\n");
  await conversationIn(page, app, folder);

  await say(page, '/tool bash {"command":"ls -la"}');
  await expect(allowOnce(page)).toBeVisible({ timeout: 30_000 });
  await expect(page.getByText("ls -la").first()).toBeVisible();
  await shot("bash-approval");
  await allowOnce(page).click();
  expect(await nextToolResult(backend, phone, 0)).toMatch(/^\[stdout\]\n[\s\S]*notes\.txt[\s\S]*\n\n\[exit 0\]$/);
  await expect(page.getByTestId("tool-group").first().locator('[data-mark="ok"]')).toBeVisible({ timeout: 30_000 });

  await say(page, '/tool bash {"command":"echo $(date) > when.txt"}');
  expect(await nextToolResult(backend, phone, 1)).toMatch(/^权限被拒:拒绝执行：.*任何权限模式下都不会执行.*（Command contains \$\(\) command substitution）$/);
  await expect(allowOnce(page)).toHaveCount(0);
  await expect(page.getByTestId("tool-group").last()).toContainText("echo $(date) > when.txt", { timeout: 30_000 });
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });
  await shot("bash-cards");
});

test("tool-group lines say what a shell command did: a write is no read, a refused command is denied", async ({
  signedIn: app,
  host,
  backend,
  phone,
  shot,
}) => {
  const { page } = app;
  const folder = join(host.home, "group-lines");
  mkdirSync(folder, { recursive: true });
  await conversationIn(page, app, folder);
  // The newest group: older messages may leave the virtual list.
  const group = () => page.getByTestId("tool-group").last();

  await say(page, '/tool bash {"command":"echo 你好 > hello.txt && ls -la"}');
  await expect(allowOnce(page)).toBeVisible({ timeout: 30_000 });
  await allowOnce(page).click();
  expect(await nextToolResult(backend, phone, 0)).toContain("hello.txt");
  await expect(group().getByTestId("group-summary")).toHaveText("Ran 1 bash command", { timeout: 30_000 });
  await expect(group().locator('[data-mark="ok"]')).toBeVisible();
  expect(readFileSync(join(folder, "hello.txt"), "utf8")).toBe("你好\n");

  // The user refuses the second command.
  await say(page, '/tool bash {"command":"printf x > refused.txt"}');
  await expect(allowOnce(page)).toBeVisible({ timeout: 30_000 });
  await page.keyboard.press("Escape");
  expect(await nextToolResult(backend, phone, 1)).toMatch(/^用户拒绝执行:/);
  await expect(group().getByTestId("group-summary")).toHaveText("Denied 1 bash command", { timeout: 30_000 });
  await expect(group().locator('[data-mark="error"]')).toBeVisible();
  expect(existsSync(join(folder, "refused.txt"))).toBe(false);

  // The checks refuse the third without asking.
  await say(page, '/tool bash {"command":"rm -rf ~"}');
  expect(await nextToolResult(backend, phone, 2)).toMatch(/^权限被拒:拒绝执行：递归删除 ~（/);
  await expect(allowOnce(page)).toHaveCount(0);
  await expect(group()).toContainText("rm -rf ~", { timeout: 30_000 });
  await expect(group().getByTestId("group-summary")).toHaveText("Denied 1 bash command");
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });
  await group().getByRole("button", { name: /Denied 1 bash command/ }).click();
  await expect(group().getByTestId("tool-call")).toContainText("拒绝执行：递归删除 ~");
  await shot("tool-group-lines");
});

test("in plan mode a write is held back with the plan-mode text, which wraps", async ({ signedIn: app, host, backend, phone, shot }) => {
  const { page } = app;
  const folder = join(host.home, "plan-lines");
  mkdirSync(folder, { recursive: true });
  await conversationIn(page, app, folder);
  await say(page, "/tool enter_plan_mode {}");
  await expect(page.getByText("规划中")).toBeVisible({ timeout: 30_000 });
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });
  await say(page, '/tool bash {"command":"printf x > plan.txt"}');
  const result = await nextToolResult(backend, phone, 1);
  expect(result).toMatch(/^当前处于规划模式（plan）：写入 \/ 破坏性工具被拦截。/);
  expect(result).not.toContain("用户拒绝执行");
  await expect(allowOnce(page)).toHaveCount(0);
  const line = page.getByTestId("tool-group").last().getByTestId("group-summary");
  await expect(line).toHaveText("Denied 1 bash command", { timeout: 30_000 });
  await page.getByTestId("tool-group").last().getByRole("button", { name: /Denied/ }).click();
  const card = page.getByTestId("tool-group").last().getByTestId("tool-call");
  await expect(card).toContainText("当前处于规划模式（plan）");
  // The refusal's line wraps instead of running out of the card.
  const summary = card.locator("span[title]").first();
  const box = (await summary.boundingBox())!;
  const lineHeight = await summary.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight));
  expect(box.height).toBeGreaterThan(lineHeight * 1.5);
  expect(existsSync(join(folder, "plan.txt"))).toBe(false);
  await shot("plan-mode-refusal");
});

test("git_status reports the repository; enter_worktree makes a worktree after approval", async ({ signedIn: app, host, backend, phone, shot }) => {
  const { page } = app;
  const folder = join(host.home, "repo-work");
  mkdirSync(folder, { recursive: true });
  git(folder, "init", "-q");
  writeFileSync(join(folder, "a.txt"), "a\n");
  git(folder, "add", ".");
  git(folder, "commit", "-qm", "first commit");
  writeFileSync(join(folder, "b.txt"), "new\n");
  await conversationIn(page, app, folder);

  await say(page, "/tool git_status {}");
  const status = await nextToolResult(backend, phone, 0);
  await expect(allowOnce(page)).toHaveCount(0);
  expect(status).toContain("## main\n?? b.txt");
  expect(status).toContain("first commit");
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });
  await shot("git-status-card");

  await say(page, '/tool enter_worktree {"branch":"feature-x"}');
  await expect(allowOnce(page)).toBeVisible({ timeout: 30_000 });
  await allowOnce(page).click();
  expect(await nextToolResult(backend, phone, 1)).toContain("✓ 已创建 worktree：");
  expect(git(folder, "worktree", "list")).toContain(join(folder, ".kelvro-worktrees", "feature-x"));
});

test("a notebook insert asks for approval, list and read do not", async ({ signedIn: app, host, backend, phone }) => {
  const { page } = app;
  const folder = join(host.home, "nb-work");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "a.ipynb"), JSON.stringify({ cells: [], metadata: {}, nbformat: 4, nbformat_minor: 5 }));
  await conversationIn(page, app, folder);

  await say(page, '/tool notebook_edit {"path":"a.ipynb","action":"insert","source":"print(1)"}');
  await expect(allowOnce(page)).toBeVisible({ timeout: 30_000 });
  await allowOnce(page).click();
  expect(await nextToolResult(backend, phone, 0)).toBe("已插入 cell [0]（code，8 字符）");

  await say(page, '/tool notebook_edit {"path":"a.ipynb","action":"list"}');
  expect(await nextToolResult(backend, phone, 1)).toBe("# a.ipynb · 1 个 cell\n[0] code: print(1)");
  await expect(allowOnce(page)).toHaveCount(0);
});
