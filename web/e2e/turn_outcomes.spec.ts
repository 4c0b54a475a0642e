// How a turn ends and what stays of it, through the real host: a stopped answer keeps
// its text and a quiet note; a failed turn marks its message, which 重试 sends again; a
// stop while the turn is still prepared ends it at once; a host killed mid-answer leaves
// the message marked after a restart, with the answer so far and its running call cut off.
import { existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { allowOnce, composer, conversationIn, newConversation, restartSignedIn, say, turnEnded } from "./chat_helpers";
import { expect, test, type SignedInApp } from "./fixtures";
import { shotsInSizesAndThemes } from "./sizes_and_themes";
import type { Script, ScriptStep } from "../test/control_client";

const STREAM = "/api/aiproxy/stream";

type MessageRow = { role: string; content: string | null; tool_calls_json: string | null };

function storedMessages(host: SignedInApp["host"]): Promise<MessageRow[]> {
  return host.query<MessageRow>("SELECT role, content, tool_calls_json FROM messages ORDER BY conversation_id, position");
}

/** Opens the most recent conversation of the sidebar. */
async function openLatestConversation(page: Page): Promise<void> {
  await page.getByTestId("app-sidebar").locator("[data-conversation-id]").first().click();
  await expect(composer(page)).toBeVisible();
}

/** The error banner over the message list (with its 关闭 link). */
const banner = (page: Page) => page.getByRole("alert").filter({ has: page.getByRole("button", { name: "关闭" }) });
const failedMark = (page: Page) => page.getByTestId("turn-failed");
const retryButton = (page: Page) => page.getByRole("button", { name: "重试" });

/** Presses 重试 with the next answer scripted, and waits until that answer has come and the mark is gone. */
async function retryAnswered(page: Page, script: (s: Script) => Promise<unknown>, phone: string, answer: string): Promise<void> {
  await script({ path: STREAM, kind: "main", phone, steps: [{ text: answer }, { stop: "stop" }] });
  await retryButton(page).click();
  await expect(page.getByTestId("message-scroll").getByText(answer)).toBeVisible({ timeout: 30_000 });
  await turnEnded(page);
  await expect(failedMark(page)).toHaveCount(0);
}

test("a stopped answer keeps its text and shows 已停止 after a reload, with no red banner", async ({ signedIn: app, host, script, phone, shot }) => {
  const { page } = app;
  await newConversation(page);
  await script({ path: STREAM, kind: "main", phone, steps: [{ reasoning: "先想一想" }, { text: "慢慢回答的开头" }, { hang: 120_000 }] });
  await say(page, "说慢一点");
  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("慢慢回答的开头")).toBeVisible({ timeout: 30_000 });
  await page.getByRole("button", { name: "中断生成" }).click();
  await turnEnded(page);
  await expect(list.getByText("慢慢回答的开头")).toBeVisible();
  await expect(banner(page)).toHaveCount(0);
  await expect(failedMark(page)).toHaveCount(0);
  await expect
    .poll(() => storedMessages(host))
    .toEqual([
      { role: "user", content: "说慢一点", tool_calls_json: '{"turn":"stopped"}' },
      { role: "assistant", content: "慢慢回答的开头", tool_calls_json: '{"interrupted":true}' },
    ]);

  await app.reload();
  await openLatestConversation(page);
  await expect(list.getByText("慢慢回答的开头")).toBeVisible({ timeout: 30_000 });
  await expect(list.getByText("已停止", { exact: true })).toBeVisible();
  await expect(banner(page)).toHaveCount(0);
  await expect(failedMark(page)).toHaveCount(0);
  await expect(list.locator('[role="alert"], .text-destructive')).toHaveCount(0);
  await shot("turn-stopped-reloaded");
});

test("a failed turn marks its message, the mark survives a reload, and 重试 sends it again until it succeeds", async ({ signedIn: app, host, script, phone, shot }) => {
  const { page } = app;
  await newConversation(page);
  await script({ path: STREAM, kind: "main", phone, steps: [{ error: { code: "overloaded", message: "服务繁忙" } }] });
  await say(page, "总结一下今天的会议");
  await expect(banner(page).filter({ hasText: "服务繁忙" })).toBeVisible({ timeout: 30_000 });
  await expect(failedMark(page)).toBeVisible();
  await expect(retryButton(page)).toBeVisible();
  await shot("turn-failed");

  // Run again from the page: the stale banner goes as the turn starts, the answer comes.
  await retryAnswered(page, script, phone, "这是会议的总结");
  await expect(banner(page)).toHaveCount(0);

  // A second failure, then a reload: the mark is read back, and 重试 still works.
  await script({ path: STREAM, kind: "main", phone, steps: [{ error: { code: "network_error", message: "网络断开" } }] });
  await say(page, "再列出待办");
  await expect(failedMark(page)).toBeVisible({ timeout: 30_000 });
  await app.reload();
  await openLatestConversation(page);
  await expect(failedMark(page)).toHaveCount(1, { timeout: 30_000 });
  await expect(banner(page)).toHaveCount(0);
  await expect(retryButton(page)).toHaveCount(1);
  await shot("turn-failed-reloaded");
  await retryAnswered(page, script, phone, "待办如下");

  const rows = await storedMessages(host);
  expect(rows.map((r) => [r.role, r.content, r.tool_calls_json])).toEqual([
    ["user", "总结一下今天的会议", null],
    ["assistant", "这是会议的总结", null],
    ["user", "再列出待办", null],
    ["assistant", "待办如下", null],
  ]);
});

test("an answer without text, or with reasoning only, fails the turn with 模型没有返回任何内容 and 重试", async ({ signedIn: app, host, script, phone, shot }) => {
  const { page } = app;
  await newConversation(page);
  const list = page.getByTestId("message-scroll");
  const answers: { question: string; steps: ScriptStep[]; answer: string }[] = [
    { question: "你好", steps: [{ text: "" }, { stop: "stop" }], answer: "你好，有什么可以帮你？" },
    { question: "想一想再说", steps: [{ reasoning: "先想一想，但什么也没说" }, { stop: "stop" }], answer: "想好了：答案是四十二。" },
  ];
  for (const [i, { question, steps, answer }] of answers.entries()) {
    await script({ path: STREAM, kind: "main", phone, steps });
    await say(page, question);
    await expect(banner(page).filter({ hasText: "模型没有返回任何内容" })).toBeVisible({ timeout: 30_000 });
    await expect(failedMark(page)).toBeVisible();
    await expect(retryButton(page)).toBeVisible();
    if (i === 0) await shotsInSizesAndThemes(page, shot, "empty-answer");
    await retryAnswered(page, script, phone, answer);
    await expect(banner(page)).toHaveCount(0);
  }
  await expect(list.getByText("想好了：答案是四十二。")).toBeVisible();
  const rows = await storedMessages(host);
  expect(rows.filter((r) => r.role === "user").map((r) => [r.content, r.tool_calls_json])).toEqual([
    ["你好", null],
    ["想一想再说", null],
  ]);

  // After a tool call it is the answer that follows the result that counts: empty, it fails the turn too.
  await script([
    { path: STREAM, kind: "main", phone, steps: [{ default: true }] },
    { path: STREAM, kind: "main", phone, steps: [{ text: "" }, { stop: "stop" }] },
  ]);
  await say(page, '/tool get_current_time {"format":"human"}');
  await expect(page.getByTestId("tool-group").last()).toContainText("✓", { timeout: 30_000 });
  await expect(banner(page).filter({ hasText: "模型没有返回任何内容" })).toBeVisible({ timeout: 30_000 });
  await expect(failedMark(page)).toBeVisible();
});

test("an answer whose connection is reset mid-stream keeps its text marked 已中断, live and after a reload", async ({ signedIn: app, host, backend, script, phone, shot }) => {
  const { page } = app;
  await newConversation(page);
  const partial = "这是断流前收到的第一段。第二段也到了。";
  // The connection is reset once the page shows both pieces (a reset drops what the host has not read yet).
  const hold = `cut-stream-${phone}`;
  await script({ path: STREAM, kind: "main", phone, steps: [{ text: "这是断流前收到的第一段。" }, { text: "第二段也到了。" }, { hold }, { destroy: true }] });
  await say(page, "讲讲断流");
  const list = page.getByTestId("message-scroll");
  await expect(list.getByText(partial)).toBeVisible({ timeout: 30_000 });
  await backend.releaseHold(hold);
  await expect(failedMark(page)).toBeVisible({ timeout: 30_000 });
  await turnEnded(page);
  await expect(list.getByText(partial)).toBeVisible();
  await expect(list.getByText("已中断", { exact: true })).toHaveCount(1);
  // The banner says what happened and what to do, then the reader's own words, cut; no retry
  // after text was shown.
  const cutText = (await banner(page).innerText()).trim();
  expect(cutText).toMatch(/^\[network_error\] 与模型服务的连接中途断开,请检查网络后重试。详情:\S/);
  expect(cutText.length).toBeLessThan(700);
  expect(cutText).not.toContain("(重试 ");
  await shot("turn-cut-stream-live");
  await expect
    .poll(() => storedMessages(host), { timeout: 30_000 })
    .toEqual([
      { role: "user", content: "讲讲断流", tool_calls_json: '{"turn":"failed"}' },
      { role: "assistant", content: partial, tool_calls_json: '{"interrupted":true}' },
    ]);

  await app.reload();
  await openLatestConversation(page);
  await expect(list.getByText(partial)).toBeVisible({ timeout: 30_000 });
  await expect(failedMark(page)).toBeVisible();
  await expect(list.getByText("已中断", { exact: true })).toHaveCount(1);
  await expect(list.getByText("已停止", { exact: true })).toHaveCount(0);
  await shot("turn-cut-stream-reloaded");
});

test("a stream answered with a failure status reads our sentence by the status, then the backend's words", async ({ signedIn: { page }, script, phone, shot }) => {
  const cases = [
    { status: 400, times: 1, body: "bad", reads: "[bad_request] 模型服务拒绝了这次请求(HTTP 400),请检查所选模型和对话内容后再试。详情:bad" },
    {
      status: 504,
      times: 3,
      body: { message: "gateway TIMEOUT" },
      reads: "[stream_timeout] 模型服务等待超时(HTTP 504),请稍后重试。详情:gateway TIMEOUT(重试 3/3 次)",
    },
  ];
  for (const c of cases) {
    await newConversation(page);
    await script({ path: STREAM, kind: "main", phone, times: c.times, steps: [{ status: c.status, body: c.body }] });
    await say(page, `回答 ${c.status}`);
    await expect(banner(page)).toContainText(c.reads, { timeout: 30_000 });
    await turnEnded(page);
    await expect(failedMark(page)).toBeVisible();
    await shot(`turn-failed-http-${c.status}`);
  }
});

test("a stop while the turn is still prepared ends it at once as a stop: nothing streams", async ({ signedIn: app, host, backend, phone, shot }) => {
  const { page } = app;
  // The runtime's Python starts slowly: the first turn waits for the sidecar to come up.
  const started = join(host.home, "sidecar-starting");
  const python = join(host.runtimeDir, "python", "bin", "python3");
  mkdirSync(join(python, ".."), { recursive: true });
  rmSync(python, { force: true });
  writeFileSync(python, `#!/bin/sh\ntouch '${started}'\nsleep 30\nexec /usr/bin/python3 "$@"\n`, { mode: 0o755 });

  await newConversation(page);
  await say(page, "准备时就停下");
  await expect.poll(() => existsSync(started), { timeout: 30_000 }).toBe(true);
  await page.getByRole("button", { name: "中断生成" }).click();
  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("已停止", { exact: true })).toBeVisible({ timeout: 30_000 });
  await turnEnded(page);
  await expect(banner(page)).toHaveCount(0);
  await expect(failedMark(page)).toHaveCount(0);
  await expect(list.getByText("准备时就停下")).toBeVisible();
  await shot("turn-stopped-while-prepared");

  expect(await storedMessages(host)).toEqual([{ role: "user", content: "准备时就停下", tool_calls_json: '{"turn":"stopped"}' }]);
  // The turn has ended without asking the model anything.
  expect(await backend.requests({ phone, kind: "main" })).toHaveLength(0);
});

test("a host killed while the answer streams leaves the message marked failed after a restart, and 重试 answers it", async ({ signedIn: app, host, script, phone, shot }) => {
  const { page } = app;
  await newConversation(page);
  await script({ path: STREAM, kind: "main", phone, steps: [{ text: "写了一半" }, { delay: 120_000 }, { text: "永远不会到" }] });
  await say(page, "讲个长故事");
  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("写了一半")).toBeVisible({ timeout: 30_000 });
  // The answer so far is in the database while it streams, marked cut short.
  await expect
    .poll(() => storedMessages(host), { timeout: 30_000 })
    .toEqual([
      { role: "user", content: "讲个长故事", tool_calls_json: '{"turn":"pending"}' },
      { role: "assistant", content: "写了一半", tool_calls_json: '{"interrupted":true}' },
    ]);

  await restartSignedIn(app);
  await openLatestConversation(page);
  await expect(list.getByText("讲个长故事")).toBeVisible({ timeout: 30_000 });
  await expect(failedMark(page)).toBeVisible();
  await expect(list.getByText("写了一半")).toBeVisible();
  await expect(list.getByText("已中断", { exact: true })).toBeVisible();
  await expect(list.getByText("已停止", { exact: true })).toHaveCount(0);
  await expect(banner(page)).toHaveCount(0);
  await shot("turn-failed-after-host-death");

  await retryAnswered(page, script, phone, "故事讲完了");
  expect((await storedMessages(host)).map((r) => [r.role, r.content, r.tool_calls_json])).toEqual([
    ["user", "讲个长故事", null],
    ["assistant", "故事讲完了", null],
  ]);
});

test("a host killed while a shell command runs shows the call cut off after a restart, not running", async ({ signedIn: app, host, shot }) => {
  const { page } = app;
  const folder = join(host.home, "long-job");
  mkdirSync(folder, { recursive: true });
  await conversationIn(page, app, folder);
  await say(page, '/tool bash {"command":"sleep 120"}');
  await expect(allowOnce(page)).toBeVisible({ timeout: 30_000 });
  await allowOnce(page).click();
  const list = page.getByTestId("message-scroll");
  await expect(list.locator('[data-mark="running"]').first()).toBeVisible({ timeout: 30_000 });
  // The call is stored before it runs; its result never comes.
  await expect.poll(async () => (await storedMessages(host)).map((r) => r.role), { timeout: 30_000 }).toEqual(["user", "assistant"]);

  await restartSignedIn(app);
  await openLatestConversation(page);
  const group = list.getByTestId("tool-group").last();
  await expect(group).toBeVisible({ timeout: 30_000 });
  await expect(group.locator('[data-mark="error"]').first()).toBeVisible();
  await expect(list.locator('[data-mark="running"]')).toHaveCount(0);
  await expect(list.getByText("已中断", { exact: true }).last()).toBeVisible();
  await expect(failedMark(page)).toBeVisible();
  await expect(retryButton(page)).toBeVisible();
  await shot("turn-shell-cut-off-after-host-death");
});
