// A tool call that needs the user's approval, in the page served by kelvro-headless: the
// dialog over the chat page, refused with Escape, allowed once with its button, and the
// command running only after it was allowed.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { say } from "./chat_helpers";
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
