// The chat page against the stand-in backend: a new conversation in a chosen
// folder, streamed answers with tool cards, errors and stop, dropped files,
// following the end, the sidebar's running mark and the output files.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, test } from "./fixtures";

function composer(page: Page) {
  return page.getByRole("textbox", { name: "消息" });
}

async function say(page: Page, text: string) {
  const field = composer(page);
  await field.click();
  await field.fill(text);
  await field.press("Enter");
}

async function newConversation(page: Page) {
  await page.getByRole("button", { name: "新对话" }).first().click();
  await expect(composer(page)).toBeVisible();
}

test("a new conversation in a chosen folder streams the rendered demo answer with statistics", async ({ signedIn: app, host, shot }) => {
  const { page } = app;
  const folder = join(host.home, "项目甲");
  mkdirSync(folder, { recursive: true });
  await newConversation(page);
  await app.queueDialog(folder);
  await page.getByRole("button", { name: /工作目录:/ }).click();
  await page.getByRole("menuitem", { name: "选系统文件夹..." }).click();
  await expect(page.getByRole("button", { name: /工作目录:\s*项目甲/ })).toBeVisible();

  await say(page, "你好");
  const sidebar = page.getByTestId("app-sidebar");
  await expect(sidebar.getByText("项目", { exact: true })).toBeVisible();
  await expect(sidebar.getByRole("button", { name: "项目甲", exact: true })).toBeVisible();
  await expect(sidebar.locator("[data-conversation-id]").getByText("新对话")).toBeVisible();
  const list = page.getByTestId("message-scroll");
  await expect(list.locator("table")).toBeVisible({ timeout: 30_000 });
  await expect(list.locator(".katex").first()).toBeVisible();
  await expect(list.locator("pre code .token").first()).toBeVisible();
  await expect(list.locator("svg").filter({ has: page.locator(".node, g.nodes") }).first()).toBeVisible({ timeout: 30_000 });
  await expect(page.getByTestId("turn-stats")).toContainText("TTFT ");
  const stored = await host.query("SELECT title, workdir_path FROM conversations");
  expect(stored).toEqual([{ title: expect.any(String), workdir_path: folder }]);
  await shot("chat-demo-answer");
});
