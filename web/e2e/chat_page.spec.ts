// The chat page against the stand-in backend: a new conversation in a chosen
// folder, streamed answers with tool cards, errors and stop, dropped files,
// following the end, the sidebar's running mark and the output files.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { composer, newConversation, say } from "./chat_helpers";
import { expect, test } from "./fixtures";

test("a new conversation in a chosen folder streams the rendered demo answer with statistics", async ({ signedIn: app, host, shot }) => {
  const { page } = app;
  const folder = join(host.home, "项目甲");
  mkdirSync(folder, { recursive: true });
  await newConversation(page);
  await app.queueDialog(folder);
  await page.getByRole("button", { name: /工作目录:/ }).click();
  await page.getByRole("menuitem", { name: "选系统文件夹..." }).click();
  await expect(page.getByRole("button", { name: /工作目录:\s*项目甲/ })).toBeVisible();

  // The diagram library is fetched only when an answer holds a diagram.
  const diagramChunks = () =>
    page.evaluate(() => performance.getEntriesByType("resource").filter((e) => /\/mermaid[^/]*\.js/.test(e.name)).length);
  expect(await diagramChunks()).toBe(0);
  const field = composer(page);
  await field.click();
  await field.fill("你好");
  await field.press("Enter");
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
  expect(await diagramChunks()).toBeGreaterThan(0);
  const stored = await host.query("SELECT title, workdir_path FROM conversations");
  expect(stored).toEqual([{ title: expect.any(String), workdir_path: folder }]);
  await shot("chat-demo-answer");
});

test("tool calls show as a group card with its hint and a failed call as a card whose header opens input and result", async ({ signedIn: { page }, phone, script, shot }) => {
  await newConversation(page);
  await say(page, '/tool get_current_time {"format":"human"}');
  const group = page.getByTestId("tool-group").first();
  await expect(group).toContainText("✓", { timeout: 30_000 });
  await expect(group.getByTestId("group-summary")).not.toBeEmpty();
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible();

  // The failure shows while the turn runs: the answer after the tool result is held back.
  await script([
    { path: "/api/aiproxy/stream", kind: "main", phone, steps: [{ default: true }] },
    { path: "/api/aiproxy/stream", kind: "main", phone, steps: [{ text: "看看结果" }, { hang: 120_000 }] },
  ]);
  await say(page, "/tool no_such_tool {}");
  const failed = page.locator('[data-testid="tool-call"][data-tool="no_such_tool"]');
  await expect(failed).toContainText("✗", { timeout: 30_000 });
  await failed.getByRole("button", { expanded: false }).click();
  const details = failed.getByTestId("tool-details");
  await expect(details.getByText("input", { exact: true })).toBeVisible();
  await expect(details.getByText("result (error)", { exact: true })).toBeVisible();
  await shot("chat-tool-cards");
  await page.getByRole("button", { name: "中断生成" }).click();
  // The live notice, or the quiet note the list shows once it is redrawn from storage.
  await expect(page.getByText(/已中断|已停止/).first()).toBeVisible({ timeout: 30_000 });
});

test("the todo strip, the question card and the plan card come from their tools", async ({ signedIn: { page }, shot }) => {
  await newConversation(page);
  const todos = [
    { content: "读需求", status: "completed" },
    { content: "写代码", status: "in_progress", activeForm: "正在写代码" },
    { content: "跑测试", status: "pending" },
  ];
  await say(page, `/tool todo_write ${JSON.stringify({ todos })}`);
  await expect(page.getByText("正在写代码")).toBeVisible({ timeout: 30_000 });
  await expect(page.getByText("跑测试")).toBeVisible();
  // The turn ends (its answer after the tool result) before the next message is sent.
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });

  await say(page, `/tool ask_user_question ${JSON.stringify({ question: "用哪种语言？", options: ["TypeScript", "Rust"] })}`);
  await expect(page.getByRole("button", { name: "Rust", exact: true })).toBeVisible({ timeout: 30_000 });
  await shot("chat-question-card");
  await page.getByRole("button", { name: "Rust", exact: true }).click();
  await expect(page.getByRole("button", { name: "Rust", exact: true })).toHaveCount(0, { timeout: 30_000 });
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });

  await say(page, "/tool enter_plan_mode {}");
  await expect(page.getByText("规划中")).toBeVisible({ timeout: 30_000 });
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });
  await say(page, `/tool exit_plan_mode ${JSON.stringify({ plan: "## 计划\n1. 改文件" })}`);
  await expect(page.getByText("AI 已制定计划，等待你审批")).toBeVisible({ timeout: 30_000 });
  await shot("chat-plan-card");
  await page.getByRole("button", { name: "批准，开始执行" }).click();
  await expect(page.getByText("AI 已制定计划，等待你审批")).toHaveCount(0);
  await expect(page.getByRole("button", { name: /权限模式|默认/ }).last()).toContainText("默认", { timeout: 30_000 });
});

test("a stream error shows its block and the banner until 关闭; stop during a slow answer gives 已中断, then 已停止", async ({ signedIn: { page }, host, phone, script, shot }) => {
  await newConversation(page);
  await say(page, "/error overloaded 服务繁忙");
  const banner = page.getByRole("alert").filter({ hasText: "服务繁忙" }).filter({ has: page.getByRole("button", { name: "关闭" }) });
  await expect(banner).toBeVisible({ timeout: 30_000 });
  await expect(page.getByTestId("message-scroll").getByText("服务繁忙").first()).toBeVisible();
  await shot("chat-error-banner");
  await banner.getByRole("button", { name: "关闭" }).click();
  await expect(banner).toHaveCount(0);

  await script({ path: "/api/aiproxy/stream", kind: "main", phone, steps: [{ text: "慢慢回答的开头" }, { hang: 120_000 }] });
  await say(page, "说慢一点");
  await expect(page.getByText("慢慢回答的开头")).toBeVisible({ timeout: 30_000 });
  await page.getByRole("button", { name: "中断生成" }).click();
  // The live notice, or the quiet note the list shows once it is redrawn from storage.
  await expect(page.getByText(/已中断|已停止/).first()).toBeVisible({ timeout: 30_000 });
  await expect(page.getByTestId("message-scroll").getByText("已停止", { exact: true })).toBeVisible({ timeout: 30_000 });
  await expect(page.getByTestId("message-scroll").getByText("慢慢回答的开头")).toBeVisible();
  await expect
    .poll(async () => (await host.query("SELECT content FROM messages WHERE role = 'user' ORDER BY position")).map((r) => r.content))
    .toContain("说慢一点");
});

test("dropped files: a .pdf is attached once, a .exe never, and nothing outside the panel", async ({ signedIn: app, host }) => {
  const { page } = app;
  await newConversation(page);
  const panel = await page.locator("#chat-panel").boundingBox();
  if (!panel) throw new Error("no chat panel");
  const ratio = await page.evaluate(() => window.devicePixelRatio);
  const inside = { x: Math.round((panel.x + panel.width / 2) * ratio), y: Math.round((panel.y + panel.height / 2) * ratio) };
  const pdf = join(host.home, "报告.pdf");
  const exe = join(host.home, "setup.exe");
  const chips = page.getByRole("button", { name: "移除附件" });
  await app.dropFiles([exe, pdf], inside);
  await expect(chips).toHaveCount(1);
  await expect(page.getByText("报告.pdf")).toBeVisible();
  await app.dropFiles([pdf], inside);
  await app.dropFiles([join(host.home, "另一个.pdf")], { x: 20, y: Math.round(200 * ratio) });
  // A further drop inside shows that the two before it were handled.
  await app.dropFiles([join(host.home, "笔记.md")], inside);
  await expect(chips).toHaveCount(2);
  await expect(page.getByText("另一个.pdf")).toHaveCount(0);
});

test("switching away during a slow turn marks it 进行中…; after a reload it is rebuilt from storage", async ({ signedIn: app, phone, script, shot }) => {
  const { page } = app;
  await newConversation(page);
  await say(page, "/tool no_such_tool {}");
  const failed = page.locator('[data-testid="tool-call"][data-tool="no_such_tool"]');
  await expect(failed).toContainText("✗", { timeout: 30_000 });
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });
  // The finished turn is redrawn from its stored messages: the failure stays.
  await expect(failed).toContainText("✗");

  await script({ path: "/api/aiproxy/stream", kind: "main", phone, steps: [{ text: "还在想" }, { hang: 120_000 }] });
  await say(page, "慢慢来");
  await expect(page.getByText("还在想")).toBeVisible({ timeout: 30_000 });
  await newConversation(page);
  const row = page.getByTestId("app-sidebar").locator("[data-conversation-id]").first();
  await expect(row.getByText("进行中…")).toBeVisible();
  await shot("chat-sidebar-running");

  await app.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  await page.getByTestId("app-sidebar").locator("[data-conversation-id]").first().click();
  const restored = page.locator('[data-testid="tool-call"][data-tool="no_such_tool"], [data-testid="tool-group"]').first();
  await expect(restored).toContainText("✗", { timeout: 30_000 });
  await expect(restored).not.toContainText("✓");
  await shot("chat-restored-failed-tool");
});

test("a stored answer never shows raw Markdown while the renderer is still loading", async ({ signedIn: app, shot }) => {
  const { page } = app;
  const now = Date.now();
  await app.call("plugin:sql|load", { db: "sqlite:kelvro.db" });
  const run = (query: string, values: unknown[]) => app.call("plugin:sql|execute", { db: "sqlite:kelvro.db", query, values });
  await run("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('conv_md', '周报草稿', ?, ?)", [now, now]);
  const insert = "INSERT INTO messages (id, conversation_id, position, role, content, created_at) VALUES (?, 'conv_md', ?, ?, ?, ?)";
  await run(insert, ["m1", 0, "user", "写个周报", now]);
  await run(insert, ["m2", 1, "assistant", "# 本周进展\n\n这是**重点**,其余见 `附件`。", now]);

  // The renderer's chunk is held back until the test lets it through.
  let release: () => void = () => undefined;
  const held = new Promise<void>((resolve) => (release = resolve));
  await page.route(/\/assets\/markdown-[^/]*\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await app.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  await page.getByTestId("app-sidebar").getByText("周报草稿").click();
  const answer = page.getByTestId("text-block");
  await expect(answer.getByTestId("markdown-pending")).toHaveCount(1, { timeout: 30_000 });
  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("写个周报")).toBeVisible();
  await expect(list.getByText(/\*\*|# 本周/)).toBeHidden();
  const box = await answer.boundingBox();
  expect(box?.height ?? 0).toBeGreaterThan(0);
  await shot("chat-markdown-pending");

  release();
  await expect(answer.getByRole("heading", { name: "本周进展" })).toBeVisible({ timeout: 30_000 });
  await expect(answer.locator("strong")).toHaveText("重点");
  await expect(answer.getByTestId("markdown-pending")).toHaveCount(0);
  await shot("chat-markdown-rendered");
});

test("stored output files show under 产出物; preview, 另存为 and 保存为 Markdown write their files", async ({ signedIn: app, host, shot }) => {
  const { page } = app;
  const folder = join(host.home, "图表项目");
  mkdirSync(folder, { recursive: true });
  // A 1×1 PNG.
  const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
  writeFileSync(join(folder, "chart.png"), png);
  const now = Date.now();
  const result = JSON.stringify({ success: true, outputs: [{ file_name: "chart.png", mime_type: "image/png", size_bytes: png.length }] });
  const calls = JSON.stringify([{ id: "call_1", name: "make_chart", argumentsJson: "{}" }]);
  await app.call("plugin:sql|load", { db: "sqlite:kelvro.db" });
  const run = (query: string, values: unknown[]) => app.call("plugin:sql|execute", { db: "sqlite:kelvro.db", query, values });
  await run("INSERT INTO conversations (id, title, created_at, updated_at, workdir_path) VALUES ('conv_chart', '销量/图表:周报', ?, ?, ?)", [now, now, folder]);
  const insert = "INSERT INTO messages (id, conversation_id, position, role, content, tool_calls_json, tool_call_id, created_at) VALUES (?, 'conv_chart', ?, ?, ?, ?, ?, ?)";
  await run(insert, ["m1", 0, "user", "画个图", null, null, now]);
  await run(insert, ["m2", 1, "assistant", "好的", calls, null, now]);
  await run(insert, ["m3", 2, "tool", result, null, "call_1", now]);
  await run(insert, ["m4", 3, "assistant", "图在这里", null, null, now]);
  await app.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  await page.getByTestId("app-sidebar").getByText("销量/图表:周报").click();
  const outputs = page.getByRole("region", { name: "产出物" });
  await expect(outputs).toBeVisible({ timeout: 30_000 });
  const thumb = outputs.locator('[data-output-file="chart.png"]');
  await expect(thumb).toBeEnabled();
  await expect(thumb.locator("img")).toBeVisible();
  await shot("chat-output-files");

  await thumb.click();
  const preview = page.getByRole("dialog");
  await expect(preview.getByRole("heading", { name: "chart.png" })).toBeVisible();
  await expect(preview.locator("img")).toBeVisible();
  const copy = join(host.home, "副本.png");
  await app.queueDialog(copy);
  await preview.getByRole("button", { name: "另存为" }).click();
  await expect(page.getByText(`已保存到 ${copy}`)).toBeVisible();
  await expect.poll(() => existsSync(copy) && readFileSync(copy).equals(png)).toBe(true);
  await preview.getByRole("button", { name: "关闭" }).last().click();
  await expect(preview).toHaveCount(0);

  const exported = join(host.home, "导出.md");
  await app.queueDialog(exported);
  await page.getByRole("button", { name: "更多操作" }).click();
  await page.getByRole("menuitem", { name: "保存为 Markdown" }).click();
  await expect.poll(() => (existsSync(exported) ? readFileSync(exported, "utf8") : "")).toContain("# 销量/图表:周报");
  expect(readFileSync(exported, "utf8")).toContain("好的\n\n图在这里");
  const asked = await app.dialogRequests();
  expect(JSON.stringify(asked)).toContain("销量_图表_周报.md");
});

test("the list follows a long answer until a wheel up, resumes at the bottom, and reopens where it was left", async ({ signedIn: app, phone, script, shot }) => {
  const { page } = app;
  const list = page.getByTestId("message-scroll");
  const gap = () => list.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop);
  const paragraph = (n: number) => ({ text: `第${n}段：${"这是一段很长的回答，用来撑高消息列表。".repeat(6)}\n\n` });
  const steps: Record<string, unknown>[] = [];
  // Longer than the test ever waits: the answer is still growing whenever following is
  // checked, however slow the machine, and the test stops it at the end.
  for (let n = 1; n <= 600; n++) steps.push(paragraph(n), { sleep: 120 });
  await newConversation(page);
  await say(page, "先说一句");
  await expect(page.getByText("你好，这里是本地演示后端")).toBeVisible({ timeout: 30_000 });
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });
  await script({ path: "/api/aiproxy/stream", kind: "main", phone, steps });
  await say(page, "讲个长故事");
  await expect(page.getByText(/^第12段/)).toBeVisible({ timeout: 30_000 });
  await expect.poll(gap).toBeLessThanOrEqual(1);

  // A wheel up stops following: the end moves away as the answer grows.
  const box = await list.boundingBox();
  if (!box) throw new Error("no list");
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -600);
  await expect.poll(gap, { timeout: 30_000 }).toBeGreaterThan(600);
  await expect(page.getByRole("button", { name: "回到底部" })).toBeVisible();
  await shot("chat-following-stopped");

  // Back at the bottom by hand: following resumes while the answer grows.
  await page.mouse.wheel(0, 100_000);
  const grown = await list.evaluate((el) => el.scrollHeight);
  await expect.poll(() => list.evaluate((el) => el.scrollHeight), { timeout: 30_000 }).toBeGreaterThan(grown + 200);
  await expect.poll(gap).toBeLessThanOrEqual(1);

  // "回到底部" goes back at once.
  await page.mouse.wheel(0, -800);
  await expect(page.getByRole("button", { name: "回到底部" })).toBeVisible({ timeout: 30_000 });
  await page.getByRole("button", { name: "回到底部" }).click();
  await expect.poll(gap).toBeLessThanOrEqual(1);
  await page.getByRole("button", { name: "中断生成" }).click();
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 60_000 });

  // A jump entry scrolls to its message.
  await page.getByRole("button", { name: "跳转到消息:先说一句" }).click();
  await expect(list.getByText("先说一句", { exact: true }).first()).toBeInViewport();

  // Left scrolled up, the conversation reopens there.
  await list.evaluate((el) => {
    el.scrollTop = Math.round(el.scrollHeight / 2);
  });
  await expect.poll(() => list.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
  const left = await list.evaluate((el) => el.scrollTop);
  const row = page.getByTestId("app-sidebar").locator("[data-conversation-id]").first();
  await newConversation(page);
  await row.click();
  await expect.poll(() => list.evaluate((el) => el.scrollHeight - el.clientHeight), { timeout: 30_000 }).toBeGreaterThan(left);
  await expect.poll(() => list.evaluate((el) => el.scrollTop)).toBeGreaterThan(left - 2);
  expect(Math.abs((await list.evaluate((el) => el.scrollTop)) - left)).toBeLessThanOrEqual(2);
});
