// The file history in the page served by kelvro-headless: the page's own SHA-256
// names the backup, the real file, path and SQL services store it, and the rewind
// puts the file back. Then as the user meets it: the diff card of a changed file,
// the rewind dialog under a user message, and the overview and export in the settings.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type {} from "../file_history";
import { composer, conversationIn, say, turnEnded } from "./chat_helpers";
import { expect, test } from "./fixtures";

const tool = (name: string, args: Record<string, unknown>) => `/tool ${name} ${JSON.stringify(args)}`;
const REWIND = "回到此条（还原文件 / 编辑重发）";

/** Waits until the turn has ended and the send button is back. */

test("the file history backs a file up before a change and the rewind puts it back", async ({ signedIn: app, host, page }) => {
  const conv = `conv_${Date.now()}_e2e`;
  await app.call("plugin:sql|load", { db: "sqlite:kelvro.db" });
  await app.call("plugin:sql|execute", {
    db: "sqlite:kelvro.db",
    query: "insert into conversations (id, created_at, updated_at) values (?, 1, 1)",
    values: [conv],
  });
  const documents = await app.call<string>("plugin:path|resolve_directory", { directory: "Document" });
  const workdir = `${documents}/kelvro/users/default/conversations/${conv}`;
  const file = `${workdir}/笔记.md`;
  await app.call("plugin:fs|mkdir", { path: workdir, recursive: true });
  await app.call("plugin:fs|write_text_file", { path: file, contents: "第一版\n" });

  // The file history comes with the conversation store, which loads once the signed-in frame shows.
  await page.waitForFunction(() => window.__kelvroFileHistory !== undefined);
  const outcome = await page.evaluate(
    async ([conv, workdir, file]) => {
      const api = window.__kelvroFileHistory;
      const invoke = window.__kelvroInvoke;
      if (!api || !invoke) throw new Error("the page offers no file history to tests");
      const history = await api.getFileHistory(conv, workdir);
      await history.makeSnapshot("u1");
      await history.trackEdit(file);
      await invoke("plugin:fs|write_text_file", { path: file, contents: "第二版\n多一行\n" });
      const stats = await history.getDiffStats("u1");
      const restored = await history.rewind("u1");
      return { stats, restored, name: history.snapshots[0]?.trackedFileBackups.get("笔记.md")?.backupFileName };
    },
    [conv, workdir, file] as const,
  );

  expect(outcome.restored).toEqual(["笔记.md"]);
  expect(outcome.stats).toEqual({ filesChanged: ["笔记.md"], insertions: 1, deletions: 2 });
  expect(await app.call("plugin:fs|read_text_file", { path: file })).toBe("第一版\n");
  const name = `${createHash("sha256").update(file, "utf8").digest("hex").slice(0, 16)}@v1`;
  expect(outcome.name).toBe(name);
  expect(readFileSync(join(host.dataDir, "com.kelvro.app", "kelvro", "file-history", conv, name), "utf8")).toBe("第一版\n");
  const rows = await host.query<{ message_id: string; backups_json: string }>(
    "select message_id, backups_json from file_history_snapshots where conversation_id = ?1",
    [conv],
  );
  expect(rows.map((r) => r.message_id)).toEqual(["u1"]);
  expect(JSON.parse(rows[0].backups_json)).toEqual({ "笔记.md": { backupFileName: name, version: 1, backupTime: expect.any(Number) } });
  expect(app.problems).toEqual([]);
});

test("a changed file shows its diff; the rewind dialog restores it, and cuts the conversation to edit again", async ({
  signedIn: app,
  host,
  shot,
}) => {
  const { page } = app;
  const folder = join(host.home, "史记");
  mkdirSync(folder, { recursive: true });
  const notes = join(folder, "notes.md");
  await conversationIn(page, app, folder);
  const list = page.getByTestId("message-scroll");

  await say(page, ["记两行", tool("write_file", { path: "notes.md", content: "甲\n乙\n" })].join("\n"));
  await turnEnded(page);
  await expect(list.getByText("工具已执行完毕", { exact: false })).toHaveCount(1, { timeout: 30_000 });
  const diff = list.getByTestId("diff-card");
  await expect(diff).toContainText("notes.md新建+3");
  await expect(diff.locator('[data-row="add"]')).toHaveCount(2);
  expect(readFileSync(notes, "utf8")).toBe("甲\n乙\n");

  await say(page, ["追加一行", tool("bash", { command: "printf '丙\\n' >> notes.md" })].join("\n"));
  await page.getByRole("button", { name: "本次允许" }).click({ timeout: 30_000 });
  await turnEnded(page);
  await expect.poll(() => readFileSync(notes, "utf8"), { timeout: 30_000 }).toBe("甲\n乙\n丙\n");

  // Back to the second message: the file as it was when that message was sent.
  await list.getByRole("button", { name: REWIND }).last().click();
  const dialog = page.getByRole("dialog");
  await expect(dialog.getByRole("status")).toHaveText("将影响 1 个文件，约 +0 / -1 行。具体差异见「设置 → 文件改动总览」。", {
    timeout: 30_000,
  });
  await expect(dialog).toContainText("还原前会备份当前状态作锚点。");
  await shot("rewind-dialog");
  await dialog.getByRole("button", { name: "仅还原文件" }).click();
  await expect(page.getByText("已还原 1 个文件", { exact: true })).toBeVisible({ timeout: 30_000 });
  await expect(dialog).toHaveCount(0);
  expect(readFileSync(notes, "utf8")).toBe("甲\n乙\n");
  await expect(list.getByText("追加一行")).toBeVisible();

  // Back to the first message, and edit it: the file did not exist then. It stands above, outside the rendered part.
  await list.hover();
  await expect(async () => {
    await page.mouse.wheel(0, -600);
    await expect(list.getByRole("button", { name: REWIND })).toHaveCount(2, { timeout: 500 });
  }).toPass({ timeout: 30_000 });
  await list.getByRole("button", { name: REWIND }).first().click();
  await expect(dialog.getByRole("status")).toHaveText("将影响 1 个文件，约 +0 / -2 行。具体差异见「设置 → 文件改动总览」。", {
    timeout: 30_000,
  });
  await dialog.getByRole("button", { name: "还原 + 编辑重发" }).click();
  await expect(page.getByText("已还原 1 个文件，对话已截断，可改后重发")).toBeVisible({ timeout: 30_000 });
  expect(existsSync(notes)).toBe(false);
  await expect(list.getByRole("button", { name: REWIND })).toHaveCount(0);
  await expect(composer(page)).toContainText("记两行");
  await expect(composer(page)).toBeFocused();
  await shot("rewind-edited");
  expect(app.problems).toEqual([]);
});

test("the settings list the changed folder and export its conversation as a git bundle", async ({ signedIn: app, host, shot }) => {
  const { page } = app;
  const folder = join(host.home, "导出项目");
  mkdirSync(folder, { recursive: true });
  await conversationIn(page, app, folder);
  await say(page, ["写文件", tool("write_file", { path: "src/main.py", content: "print(1)\n" })].join("\n"));
  await turnEnded(page);
  await say(page, ["再写", tool("write_file", { path: "README.md", content: "# 说明\n" })].join("\n"));
  await turnEnded(page);

  await page.getByRole("button", { name: "设置" }).last().click();
  const card = page.locator('[data-settings-section="fileHistoryOverview"]');
  await expect(card).toContainText("文件改动总览");
  const group = card.getByTestId("workspace-group").filter({ hasText: folder });
  await expect(group).toContainText("1 个 conv · 2 个文件", { timeout: 30_000 });
  await group.getByRole("button", { expanded: false }).click();
  await expect(group.getByTestId("tracked-files")).toContainText("README.md");
  await expect(group.getByTestId("tracked-files")).toContainText("src/main.py");
  const row = group.getByTestId("conversation-export-row");
  await expect(row).toContainText("2 snapshot · 2 文件");
  await row.getByTitle("导出为 git bundle（每 snapshot = 1 commit）").click();
  const done = row.getByText(/^✓ /);
  await expect(done).toBeVisible({ timeout: 60_000 });
  const bundle = (await done.textContent())!.slice(2);
  expect(bundle).toMatch(/\/kelvro\/exports\/conv_\d{3}-\d+\.bundle$/);
  const clone = join(mkdtempSync(join(tmpdir(), "fh-e2e-")), "repo");
  execFileSync("git", ["clone", "--quiet", bundle, clone]);
  expect(execFileSync("git", ["log", "--format=%s"], { cwd: clone, encoding: "utf8" }).trim().split("\n")).toHaveLength(2);
  expect(readFileSync(join(clone, "src", "main.py"), "utf8")).toBe("print(1)\n");
  await card.scrollIntoViewIfNeeded();
  await shot("file-history-overview");

  // Switched off, the hint says so at once.
  const switchCard = page.locator('[data-settings-section="fileHistory"]');
  await switchCard.getByRole("checkbox", { name: "启用" }).uncheck();
  await expect(switchCard).toContainText("已禁用 — AI 改文件不备份，「还原到此处」按钮不可用");
  expect(app.problems).toEqual([]);
});
