// What the browser tests of the chat page do as its user: find the composer, open a new
// conversation, choose its working folder, send a message.
import type { Page } from "@playwright/test";
import { expect, type SignedInApp } from "./fixtures";

export function composer(page: Page) {
  return page.getByRole("textbox", { name: "消息" });
}

/**
 * Types a message and sends it with the send button, once no turn of this conversation runs,
 * and waits until the composer has taken it.
 */
export async function say(page: Page, text: string): Promise<void> {
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });
  const field = composer(page);
  await field.click();
  await field.fill(text);
  await page.getByRole("button", { name: "发送 (Enter)" }).click();
  await expect(field).toHaveText("", { timeout: 30_000 });
}

/** Waits until the running turn has ended and the composer can send again. */
export async function turnEnded(page: Page): Promise<void> {
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 60_000 });
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });
}

export async function newConversation(page: Page): Promise<void> {
  await page.getByRole("button", { name: "新对话" }).first().click();
  await expect(composer(page)).toBeVisible();
}

/** A new conversation whose working folder is chosen through the host's folder dialog. */
export async function conversationIn(page: Page, app: { queueDialog(path: string): Promise<unknown> }, folder: string): Promise<void> {
  await newConversation(page);
  await app.queueDialog(folder);
  await page.getByRole("button", { name: /工作目录:/ }).click();
  await page.getByRole("menuitem", { name: "选系统文件夹..." }).click();
  await expect(page.getByRole("button", { name: /工作目录:/ })).toContainText(folder.split("/").at(-1)!);
}

/** The approval card's button that allows the call this once. */
export function allowOnce(page: Page) {
  return page.getByRole("button", { name: "本次允许" });
}

type RequestLog = { requests(f: object): Promise<Array<{ body?: unknown }>> };

/** Every tool result the model has been sent in this account's main requests, in order. */
export async function toolResults(backend: RequestLog, phone: string): Promise<string[]> {
  const logged = await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" });
  const messages = (logged.at(-1)?.body as { messages?: Array<{ role: string; content?: string }> })?.messages ?? [];
  return messages.filter((m) => m.role === "tool").map((m) => m.content ?? "");
}

/** Waits until the model has been sent one more tool result than `before`, and answers it. */
export async function nextToolResult(backend: RequestLog, phone: string, before: number, timeout = 30_000): Promise<string> {
  await expect.poll(async () => (await toolResults(backend, phone)).length, { timeout }).toBeGreaterThan(before);
  return (await toolResults(backend, phone)).at(-1)!;
}

/** Opens the settings at the 记忆 section. */
export async function openMemorySection(page: Page) {
  await page.getByRole("button", { name: "设置" }).last().click();
  const section = page.locator('[data-settings-section="memory"]');
  await expect(section).toBeVisible({ timeout: 30_000 });
  await section.scrollIntoViewIfNeeded();
  return section;
}

/** Kills the host, starts it again on the same folders and signs the page in there (the new host has a new address). */
export async function restartSignedIn(app: SignedInApp): Promise<void> {
  const { page, host } = app;
  await host.killAndRestart();
  // The new host has a new address, whose storage is empty: the page's first document there
  // starts signed in as the test's account (the `signedIn` fixture's init script).
  await page.goto(host.url, { waitUntil: "load" });
  await expect(page.getByTestId("main-layout")).toBeVisible({ timeout: 30_000 });
}
