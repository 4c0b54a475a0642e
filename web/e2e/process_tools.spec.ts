// Shell commands, git and notebooks from the agent in the chat page, against the stand-in
// backend: bash asks first and refuses hidden shapes without asking, git_status reports the
// folder's repository, a worktree is made after approval, notebook changes ask and reads do not.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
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
  expect(await nextToolResult(backend, phone, 1)).toBe("权限被拒:Command contains $() command substitution");
  await expect(allowOnce(page)).toHaveCount(0);
  await expect(page.getByTestId("tool-group").last()).toContainText("echo $(date) > when.txt", { timeout: 30_000 });
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });
  await shot("bash-cards");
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
