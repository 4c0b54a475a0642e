// Titles and compaction in the chat against the stand-in backend: the first turn
// of a new conversation renames it in the conversation list, and a long turn on
// the small-window model shows the compaction notices and goes on.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { newConversation, say } from "./chat_helpers";
import { expect, test } from "./fixtures";

test("the first turn renames the new conversation in the list with the generated title", async ({ signedIn: { page }, host, backend, phone, shot }) => {
  await newConversation(page);
  await say(page, "季度销售数据分析");
  const entry = page.getByTestId("app-sidebar").locator("[data-conversation-id]").first();
  await expect(page.getByTestId("message-scroll").locator("table")).toBeVisible({ timeout: 30_000 });

  await expect.poll(async () => (await host.query<{ title: string }>("SELECT title FROM conversations"))[0]?.title, { timeout: 30_000 }).not.toBe("新对话");
  const [{ title }] = await host.query<{ title: string }>("SELECT title FROM conversations");
  expect(title.length).toBeGreaterThanOrEqual(2);
  await expect(entry).toContainText(title);
  await expect(entry).not.toContainText("新对话");

  const titleRequests = await backend.requests({ phone, kind: "title" });
  expect(titleRequests).toHaveLength(1);
  expect((titleRequests[0].body as { temperature?: number }).temperature).toBe(0.3);
  await shot("compaction-title-renamed");
});

test("a long turn on the small-window model folds old outputs, summarizes and goes on", async ({ signedIn: app, host, script, backend, phone, shot }) => {
  const { page } = app;
  const folder = join(host.home, "长任务");
  mkdirSync(folder, { recursive: true });
  const file = join(folder, "data.txt");
  writeFileSync(file, Array.from({ length: 60 }, (_, i) => `第 ${i + 1} 行:销售额 ${1000 + i}`).join("\n"));

  await newConversation(page);
  await page.getByTestId("model-picker").click();
  await page.getByRole("menuitemradio", { name: "测试小窗口模型" }).click();
  await expect(page.getByTestId("model-picker")).toContainText("测试小窗口模型");
  await app.queueDialog(folder);
  await page.getByRole("button", { name: /工作目录:/ }).click();
  await page.getByRole("menuitem", { name: "选系统文件夹..." }).click();
  await expect(page.getByRole("button", { name: /工作目录:\s*长任务/ })).toBeVisible();

  // Six steps that each read the file; the sixth reports 95 % of the 10 000-token window.
  const step = (n: number, inputTokens: number) => ({
    path: "/api/aiproxy/stream",
    kind: "main",
    steps: [
      { text: `第 ${n} 次读取。` },
      { tool_call: { id: `call_${n}`, name: "read_file", argumentsPartial: JSON.stringify({ path: "data.txt" }) } },
      { usage: { inputTokens, outputTokens: 20 } },
      { stop: "tool_calls" },
    ],
  });
  await script([
    step(1, 1500),
    step(2, 2500),
    step(3, 3500),
    step(4, 4500),
    step(5, 5500),
    step(6, 9500),
    // The answer after the compaction keeps streaming, so the notices are seen while the turn
    // runs (once it ends, the list is drawn again from the stored messages, which hold no notices).
    { path: "/api/aiproxy/stream", kind: "main", steps: [{ text: "全部读完,销售额稳定增长。" }, { hang: 120_000 }] },
  ]);
  await say(page, "把 data.txt 反复读几遍再总结");

  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("全部读完,销售额稳定增长。")).toBeVisible({ timeout: 60_000 });
  await expect(list.getByText(/已清理旧工具输出 · 清理了 2 条早期工具输出,估计释放 \d+ tokens/)).toBeVisible();
  await expect(list.getByText(/已总结早期对话 · 把 \d+ 条早期消息压缩成 \d+ 字总结/)).toBeVisible();
  await list.getByText(/已清理旧工具输出/).scrollIntoViewIfNeeded();
  await shot("compaction-notices");

  const kinds = (await backend.requests({ phone, path: "/api/aiproxy/stream" })).map((r) => r.kind).filter((k) => k === "main" || k === "summary");
  expect(kinds).toEqual(["main", "main", "main", "main", "main", "main", "summary", "main"]);
  await page.getByRole("button", { name: "中断生成" }).click();
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });
});
