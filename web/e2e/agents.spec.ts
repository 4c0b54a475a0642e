// Sub-agents in a chat and in the "Agents" section of the settings: the section lists the
// three built-in definitions and, after a reload, the user's own; synchronous `agent` calls
// show the sub-agents' results in the answer; background calls come back with their task
// ids at once and show in the section with their status and counts, a running one with a
// cancel button; after a restart a task that was still running is "interrupted", and
// `read_async_task` gives its header only.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { newConversation, say, turnEnded } from "./chat_helpers";
import { expect, test } from "./fixtures";

type Host = { query<T>(sql: string, values?: unknown[]): Promise<T[]> };
interface StoredTask {
  id: string;
  agentType: string;
  description: string;
  status: string;
  toolCallCount: number;
  inputTokens: number;
  outputTokens: number;
  error: string | null;
}

const TRANSLATOR = "你是翻译子 agent。把任务里的中文译成英文,术语保留原文括注。";

const agentCall = (args: Record<string, unknown>) => `/tool agent ${JSON.stringify(args)}`;

async function openAgents(page: Page) {
  await page.getByRole("button", { name: "设置" }).last().click();
  const section = page.locator('[data-settings-section="agents"]');
  await expect(section.getByText("子 agent 定义(内置 + 用户在 kelvro/agents/*.md 自建)")).toBeVisible();
  return section;
}

/** The background tasks as stored in app_meta. */
async function storedTasks(host: Host): Promise<StoredTask[]> {
  const rows = await host.query<{ value: string }>("SELECT value FROM app_meta WHERE key = ?1", ["async_agent_tasks_v1"]);
  return rows.length === 0 ? [] : (JSON.parse(rows[0].value) as StoredTask[]);
}

/** The stored status of each task, by its description. */
async function statuses(host: Host): Promise<Record<string, string>> {
  return Object.fromEntries((await storedTasks(host)).map((t) => [t.description, t.status]));
}


test("the Agents section lists the built-in and reloaded user definitions, and synchronous sub-agents' results show in the answer", async ({
  signedIn: app,
  host,
  backend,
  phone,
  shot,
}) => {
  const { page } = app;
  const section = await openAgents(page);
  const definitions = section.getByRole("list", { name: "子 agent 定义" }).getByRole("listitem");
  const names = () => definitions.evaluateAll((items) => items.map((li) => li.getAttribute("data-agent-name")));
  await expect(definitions).toHaveCount(3, { timeout: 30_000 });
  expect(await names()).toEqual(["general-purpose", "explore", "plan"]);
  for (const name of ["general-purpose", "explore", "plan"]) await expect(section.locator(`[data-agent-name="${name}"]`)).toContainText("内置");
  await expect(section.locator('[data-agent-name="explore"]')).toContainText("只读检索 agent。在用户的知识库 / 资料里查信息并整理报告,保证不修改任何文件。");
  await expect(section.locator('[data-agent-name="explore"]')).toContainText("allow: library_search, library_list, library_get");
  await expect(section.getByRole("heading", { name: "后台任务 · 0" })).toBeVisible();
  await expect(section.getByText("还没有后台任务。AI 调 agent 工具 + run_in_background=true 时显示在这里。")).toBeVisible();
  await section.scrollIntoViewIfNeeded();
  await shot("settings-agents-empty");

  // A definition file of the user's shows after a reload, with its model and tools.
  const folder = join(host.home, "Documents", "kelvro", "agents");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "translator.md"), ["---", "description: 中英互译,保留术语", "model: deepseek-v4-pro", "allowed_tools:", "  - web_fetch", "---", "", TRANSLATOR, ""].join("\n"));
  await section.getByRole("button", { name: "重新加载" }).click();
  await expect(definitions).toHaveCount(4, { timeout: 30_000 });
  expect(await names()).toEqual(["general-purpose", "explore", "plan", "translator"]);
  const translator = section.locator('[data-agent-name="translator"]');
  await expect(translator).toContainText("user");
  await expect(translator).toContainText("deepseek-v4-pro");
  await expect(translator).toContainText("中英互译,保留术语");
  await expect(translator).toContainText("allow: web_fetch");
  await translator.scrollIntoViewIfNeeded();
  await shot("settings-agents-user");

  // Two sub-agents of one answer; the last text of each is its call's result.
  await newConversation(page);
  await say(
    page,
    [
      "交给子 agent",
      agentCall({ description: "查定义", prompt: "查一下二次函数的定义", subagent_type: "explore" }),
      agentCall({ description: "翻译", prompt: "把「抛物线」译成英文", subagent_type: "translator" }),
    ].join("\n"),
  );
  const list = page.getByTestId("message-scroll");
  await expect(list.getByText(/【explore】调用 0 工具 · in=[1-9]\d* out=[1-9]\d* · 结束:stop/)).toBeVisible({ timeout: 60_000 });
  await expect(list.getByText(/【translator】调用 0 工具 · in=[1-9]\d* out=[1-9]\d* · 结束:stop/)).toBeVisible();
  await expect(list.getByText("任务：查一下二次函数的定义", { exact: false })).toBeVisible();
  await turnEnded(page);

  type SubRequest = { modelId?: string; systemPromptSections: string[]; messages: Array<{ role: string; content: unknown }>; tools?: Array<{ name: string }> };
  const sub = (await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "subagent" })).map((r) => r.body as SubRequest);
  expect(sub).toHaveLength(2);
  const explore = sub.find((b) => b.messages[0]?.content === "查一下二次函数的定义")!;
  const translated = sub.find((b) => b.messages[0]?.content === "把「抛物线」译成英文")!;
  for (const body of [explore, translated]) {
    expect(body.messages).toHaveLength(1);
    expect(body.systemPromptSections).toHaveLength(1);
  }
  // explore has its read-only tools of the turn's list; the user's definition its own prompt, model and tool.
  const tools = (explore.tools ?? []).map((t) => t.name);
  expect(tools).toContain("get_current_time");
  expect(tools).toContain("library_search");
  expect(tools).not.toContain("write_file");
  expect(tools).not.toContain("agent");
  expect(translated.systemPromptSections).toEqual([TRANSLATOR]);
  expect(translated.modelId).toBe("deepseek-v4-pro");
  expect((translated.tools ?? []).map((t) => t.name)).toEqual(["web_fetch"]);
  await list.getByText(/【explore】调用 0 工具/).scrollIntoViewIfNeeded();
  await shot("agent-sync-answer");
  expect(app.problems).toEqual([]);
});

test("background sub-agents show in the Agents section, cancel there and come back interrupted after a restart", async ({
  signedIn: app,
  host,
  script,
  shot,
}) => {
  const { page } = app;
  // Sub-agent requests whose prompt names a slow task stall until they are cancelled.
  await script({ path: "/api/aiproxy/stream", kind: "subagent", match: { lastUserContains: "慢任务" }, times: 2, steps: [{ head: {} }, { hang: 90_000 }] });

  await newConversation(page);
  await say(
    page,
    [
      "后台跑两个任务",
      agentCall({ description: "慢任务统计", prompt: "慢任务: 统计全部文件", subagent_type: "general-purpose", run_in_background: true }),
      agentCall({ description: "快任务查询", prompt: '快任务: 看时间\n/tool get_current_time {"format":"human"}', subagent_type: "explore", run_in_background: true }),
    ].join("\n"),
  );
  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("已启动后台子 agent 任务", { exact: false })).toHaveCount(2, { timeout: 60_000 });
  await turnEnded(page);
  await expect.poll(() => statuses(host), { timeout: 60_000 }).toEqual({ 慢任务统计: "running", 快任务查询: "completed" });
  const stored = await storedTasks(host);
  const slow = stored.find((t) => t.description === "慢任务统计");
  const fast = stored.find((t) => t.description === "快任务查询");

  let section = await openAgents(page);
  await expect(section.getByRole("heading", { name: "后台任务 · 2" })).toBeVisible();
  const tasks = section.getByRole("region", { name: "后台任务" }).getByRole("listitem");
  // Newest first.
  expect(await tasks.evaluateAll((items) => items.map((li) => li.getAttribute("data-task-id")))).toEqual(stored.map((t) => t.id).reverse());
  const fastRow = section.locator(`[data-task-id="${fast!.id}"]`);
  await expect(fastRow).toContainText("explore");
  await expect(fastRow).toContainText("completed");
  await expect(fastRow).toContainText("快任务查询");
  await expect(fastRow.getByTestId("task-stats")).toHaveText(new RegExp(`^\\d+s · 1 tool · in/out ${fast!.inputTokens}/${fast!.outputTokens}$`));
  expect(fast!.inputTokens).toBeGreaterThan(0);
  await expect(fastRow.getByRole("button", { name: "取消" })).toHaveCount(0);
  await fastRow.getByText("查看 output").click();
  await expect(fastRow.locator("pre")).toContainText("工具已执行完毕");
  const slowRow = section.locator(`[data-task-id="${slow!.id}"]`);
  await expect(slowRow).toContainText("general-purpose");
  await expect(slowRow).toContainText("running");
  await expect(slowRow.getByTestId("task-stats")).toHaveText(/^\d+s · 0 tool · in\/out 0\/0$/);
  await section.getByRole("region", { name: "后台任务" }).scrollIntoViewIfNeeded();
  await shot("settings-agents-tasks");

  await slowRow.getByRole("button", { name: "取消" }).click();
  await expect(slowRow).toContainText("cancelled");
  await expect(slowRow.getByRole("button", { name: "取消" })).toHaveCount(0);
  await slowRow.getByText("查看 error").click();
  await expect(slowRow.locator("pre")).toHaveText("已被用户取消");
  await expect.poll(() => statuses(host), { timeout: 30_000 }).toEqual({ 慢任务统计: "cancelled", 快任务查询: "completed" });
  await shot("settings-agents-cancelled");

  // A third task still runs when the program restarts.
  await page.getByRole("button", { name: "新对话" }).first().click();
  await say(page, agentCall({ description: "慢任务重启", prompt: "慢任务: 重启前没做完", subagent_type: "general-purpose", run_in_background: true }));
  await expect(page.getByTestId("message-scroll").getByText("已启动后台子 agent 任务", { exact: false })).toBeVisible({ timeout: 60_000 });
  await turnEnded(page);
  await expect.poll(() => statuses(host), { timeout: 60_000 }).toEqual({ 慢任务统计: "cancelled", 快任务查询: "completed", 慢任务重启: "running" });
  const restarted = (await storedTasks(host)).find((t) => t.description === "慢任务重启")!;

  await app.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  section = await openAgents(page);
  await expect(section.getByRole("heading", { name: "后台任务 · 3" })).toBeVisible({ timeout: 30_000 });
  const restartedRow = section.locator(`[data-task-id="${restarted.id}"]`);
  await expect(restartedRow).toContainText("interrupted");
  await expect(restartedRow.getByRole("button", { name: "取消" })).toHaveCount(0);
  await expect(section.locator(`[data-task-id="${slow!.id}"]`)).toContainText("cancelled");
  await expect(section.locator(`[data-task-id="${fast!.id}"]`)).toContainText("completed");
  // The interruption is stored at once.
  await expect.poll(() => statuses(host), { timeout: 30_000 }).toEqual({ 慢任务统计: "cancelled", 快任务查询: "completed", 慢任务重启: "interrupted" });
  await section.getByRole("region", { name: "后台任务" }).scrollIntoViewIfNeeded();
  await shot("settings-agents-interrupted");

  await newConversation(page);
  await say(page, `/tool read_async_task ${JSON.stringify({ task_id: restarted.id })}`);
  const answer = page.getByTestId("message-scroll");
  await expect(answer.getByText(`task_id: ${restarted.id}`, { exact: false })).toBeVisible({ timeout: 60_000 });
  await turnEnded(page);
  const report = (await answer.locator("pre", { hasText: `task_id: ${restarted.id}` }).textContent())!;
  expect(report).toMatch(
    new RegExp(
      `^task_id: ${restarted.id}\\nagent: general-purpose\\ndescription: 慢任务重启\\nstatus: interrupted\\nelapsed_seconds: \\d+\\ntool_call_count: 0\\ninput_tokens: 0\\noutput_tokens: 0\\n?$`,
    ),
  );
  await shot("agent-read-interrupted");
  expect(app.problems).toEqual([]);
});
