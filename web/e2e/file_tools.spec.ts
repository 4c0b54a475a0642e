// The agent's file tools in a chat turn: the stand-in model writes, edits, reads
// and searches a file of the conversation's folder; the tool cards show, the file
// on disk has the edited bytes, and the model received the numbered read, the
// search result and the diff payload.
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { say } from "./chat_helpers";
import { expect, test } from "./fixtures";

const tool = (name: string, args: Record<string, unknown>) => `/tool ${name} ${JSON.stringify(args)}`;

test("a turn writes, edits, reads and greps a file of the working folder", async ({ signedIn: app, host, backend, phone, shot }) => {
  const { page } = app;
  const folder = join(host.home, "笔记本");
  mkdirSync(folder, { recursive: true });
  await page.getByRole("button", { name: "新对话" }).first().click();
  await app.queueDialog(folder);
  await page.getByRole("button", { name: /工作目录:/ }).click();
  await page.getByRole("menuitem", { name: "选系统文件夹..." }).click();
  await expect(page.getByRole("button", { name: /工作目录:\s*笔记本/ })).toBeVisible();

  // Changing tools run one by one in the order given; reading ones run together, so they go in a second turn.
  await say(
    page,
    [
      "写一份笔记再改一下",
      tool("write_file", { path: "notes/a.md", content: "# 标题\n待办: 买牛奶\n" }),
      tool("edit_file", { path: "notes/a.md", old_str: "买牛奶", new_str: "买咖啡" }),
    ].join("\n"),
  );
  const list = page.getByTestId("message-scroll");
  // The stand-in answers each step of tool results with this line.
  await expect(list.getByText("工具已执行完毕", { exact: false })).toHaveCount(1, { timeout: 30_000 });
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });
  await say(page, ["读出来并搜索", tool("read_file", { path: "notes/a.md" }), tool("grep_files", { pattern: "咖啡", output_mode: "content" })].join("\n"));
  await expect(list.getByText("scanned 1, skipped 0")).toBeVisible({ timeout: 30_000 });
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });

  expect(readFileSync(join(folder, "notes", "a.md"), "utf8")).toBe("# 标题\n待办: 买咖啡\n");

  const bodies = (await backend.requests({ path: "/api/aiproxy/stream", phone }))
    .filter((r) => r.kind === "main")
    .map((r) => r.bodyText ?? JSON.stringify(r.body));
  const last = bodies.at(-1)!;
  expect(last).toContain(JSON.stringify("     1→# 标题\n     2→待办: 买咖啡\n     3→").slice(1, -1));
  expect(last).toContain(JSON.stringify("notes/a.md:2:待办: 买咖啡").slice(1, -1));
  expect(last).toContain("<kv:diff>");
  expect(last).toContain(JSON.stringify("已替换 1 处 → notes/a.md（+1 / -1）").slice(1, -1));
  // Each turn's calls stand in one group card; opened, it shows a card per call.
  const openGroupWith = async (name: string) => {
    const group = list.getByTestId("tool-group").filter({ has: page.locator(`[data-tool="${name}"]`) });
    const closed = list.getByTestId("tool-group").locator("button[aria-expanded=false]");
    while ((await list.locator(`[data-testid="tool-call"][data-tool="${name}"]`).count()) === 0 && (await closed.count()) > 0) {
      await closed.last().click();
    }
    await expect(list.locator(`[data-testid="tool-call"][data-tool="${name}"]`).first()).toBeVisible();
    return group;
  };
  await openGroupWith("grep_files");
  await expect(list.locator('[data-testid="tool-call"][data-tool="read_file"]').first()).toBeVisible();
  await shot("file-tools-read-grep");
  // The first turn's cards stand above, outside the rendered part of the list: scroll up to them.
  const editCard = list.locator('[data-testid="tool-call"][data-tool="edit_file"]');
  await list.hover();
  await expect(async () => {
    await page.mouse.wheel(0, -400);
    await expect(editCard.first()).toBeVisible({ timeout: 500 });
  }).toPass({ timeout: 30_000 });
  await expect(list.locator('[data-testid="tool-call"][data-tool="write_file"]').first()).toBeVisible();
  await expect(list.getByTestId("diff-card")).toHaveCount(2);
  await list.locator('[data-testid="tool-call"][data-tool="write_file"]').first().scrollIntoViewIfNeeded();
  await shot("file-tools-write-edit");
});
