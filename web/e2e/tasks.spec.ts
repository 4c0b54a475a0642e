// The agent's tasks and reminders in the chat page, against the stand-in backend: tasks the
// model creates and updates are stored and reach the next request as a system reminder; a
// reminder set by the model, and one written straight into the schedule's storage, both fire
// as desktop notifications at the first check after the next start.
import { composer, newConversation, say } from "./chat_helpers";
import { expect, test } from "./fixtures";

type Backend = { requests(f: object): Promise<Array<{ body?: unknown }>> };

/** The system sections of each main request of this account, in order. */
async function systemSections(backend: Backend, phone: string): Promise<string[][]> {
  const logged = await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" });
  return logged.map((r) => (r.body as { systemPromptSections?: string[] })?.systemPromptSections ?? []);
}

/** The last user message of each main request of this account, in order. */
async function lastUserMessages(backend: Backend, phone: string): Promise<string[]> {
  const logged = await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" });
  return logged.map((r) => {
    const messages = (r.body as { messages?: Array<{ role: string; content?: unknown }> })?.messages ?? [];
    const content = messages.filter((m) => m.role === "user").at(-1)?.content;
    return typeof content === "string" ? content : JSON.stringify(content ?? "");
  });
}

const sendButton = (page: import("@playwright/test").Page) => page.getByRole("button", { name: "发送 (Enter)" });

test("tasks the model creates and updates show in the answer and reach the next request as a reminder", async ({
  signedIn: { page },
  host,
  backend,
  phone,
  shot,
}) => {
  await newConversation(page);
  await say(page, '/tool task_create {"subject":"读取成绩表"}\n/tool task_create {"subject":"写总结","activeForm":"正在写总结"}');
  await expect(page.getByText(/已创建任务 task_\d+_[0-9a-f]{4}: 写总结/).first()).toBeVisible({ timeout: 30_000 });
  await expect(sendButton(page)).toBeVisible({ timeout: 30_000 });

  const rows = await host.query<{ id: string; subject: string; status: string }>("SELECT id, subject, status FROM agent_tasks");
  expect(rows.map((r) => [r.subject, r.status]).sort()).toEqual([
    ["写总结", "pending"],
    ["读取成绩表", "pending"],
  ]);
  const read = rows.find((r) => r.subject === "读取成绩表")!.id;
  const summary = rows.find((r) => r.subject === "写总结")!.id;

  const before = (await lastUserMessages(backend, phone)).length;
  await say(page, `/tool task_update {"taskId":"${summary}","status":"in_progress"}`);
  await expect(page.getByText(`已更新 ${summary}: status=in_progress subject=写总结`).first()).toBeVisible({ timeout: 30_000 });
  await expect(sendButton(page)).toBeVisible({ timeout: 30_000 });

  const sent = (await lastUserMessages(backend, phone)).slice(before);
  // The request of the update's turn lists both tasks pending; the one after the update shows it in progress.
  expect(sent).toHaveLength(2);
  expect(sent[0]).toMatch(/^<system-reminder>\n当前对话任务清单\(共 2 个\):\n/);
  expect(sent[0]).toContain(`[ ] ${read}: 读取成绩表`);
  expect(sent[0]).toContain(`[ ] ${summary}: 写总结\n`);
  expect(sent[1]).toMatch(/^<system-reminder>\n当前对话任务清单\(共 2 个\):\n/);
  expect(sent[1]).toContain(`[>] ${summary}: 写总结 (正在写总结)`);
  expect(sent[1]).toContain("</system-reminder>\n\n/tool task_update");
  // The open tasks also stand in the prompt's environment section of that turn.
  const environment = (await systemSections(backend, phone)).at(-1)!.join("\n");
  expect(environment).toContain("## 当前活跃任务（task_create 创建的待办）\n");
  expect(environment).toMatch(/\n1\. \[pending\] (读取成绩表|写总结)\n2\. \[pending\] (读取成绩表|写总结)\n/);
  await shot("tasks-chat");
});

test("reminders fire as desktop notifications at the first check after the next start", async ({ signedIn: app, shot }) => {
  const { page } = app;
  const notifications = async () => app.call<{ title: string; body: string }[]>("headless_notifications");
  await newConversation(page);
  // Far enough ahead that a slow turn still sets it in the future.
  const at = Date.now() + 20_000;
  await say(page, `/tool schedule_reminder ${JSON.stringify({ description: "该交周报了", triggerAt: new Date(at).toISOString() })}`);
  await expect(page.getByText(/已设定提醒：cron_\d+_[0-9a-z]{6}/).first()).toBeVisible({ timeout: 30_000 });
  await expect(sendButton(page)).toBeVisible({ timeout: 30_000 });
  await shot("reminder-set");

  // A reminder whose time passed while the program was closed, written as the schedule keeps it.
  const stored = await page.evaluate(() => {
    const key = "kelvro.schedule.entries";
    const entries = JSON.parse(localStorage.getItem(key) ?? "[]") as unknown[];
    entries.push({ id: "cron_1_hand00", description: "喝杯水", triggerAt: new Date(Date.now() - 3_600_000).toISOString(), createdAt: 1 });
    localStorage.setItem(key, JSON.stringify(entries));
    return entries as { description: string }[];
  });
  expect(stored.map((e) => e.description)).toEqual(["该交周报了", "喝杯水"]);

  // The next start comes after the model's reminder is due as well.
  await expect.poll(() => Date.now(), { timeout: 60_000, intervals: [500] }).toBeGreaterThan(at);
  await app.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  // On a slow machine the model's reminder may already have fired before the restart, from
  // its timer: either way each reminder shows exactly once.
  await expect
    .poll(async () => (await notifications()).map((n) => `${n.title}|${n.body}`).sort(), { timeout: 30_000 })
    .toEqual(["云雀阁AI · 定时提醒|喝杯水", "云雀阁AI · 定时提醒|该交周报了"]);
  expect(await page.evaluate(() => localStorage.getItem("kelvro.schedule.entries"))).toBe("[]");
  await expect(composer(page)).toBeVisible({ timeout: 30_000 });
  await shot("reminder-fired-chat");
});
