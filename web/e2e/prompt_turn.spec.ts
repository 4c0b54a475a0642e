// The system prompt that a message sent from the chat page carries to the model:
// the composed sections with the chosen folder's KELVRO.md, read anew each turn.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { say } from "./chat_helpers";
import { expect, test } from "./fixtures";

const IDENTITY = "你是 云雀阁AI——面向个人和团队的 AI 助手与知识库，覆盖日常工作、研究与软件开发场景。";
const BASE = "你是 AI 助手,既能帮普通用户处理日常工作,也能给程序员提供代码与工程支持。回答简洁,用中文,涉及代码或公式时正确格式化。";

test("a message in a folder with KELVRO.md sends the composed sections, and an edit reaches the next turn", async ({
  signedIn: app,
  host,
  backend,
  phone,
  script,
  shot,
}) => {
  const { page } = app;
  const folder = join(host.home, "带指令的项目");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "KELVRO.md"), "# 项目约定\n回答前先列出文件");
  await script([
    { path: "/api/aiproxy/stream", kind: "main", steps: [{ text: "收到第一条" }, { stop: "stop" }] },
    { path: "/api/aiproxy/stream", kind: "main", steps: [{ text: "收到第二条" }, { stop: "stop" }] },
  ]);

  await page.getByRole("button", { name: "新对话" }).first().click();
  await app.queueDialog(folder);
  await page.getByRole("button", { name: /工作目录:/ }).click();
  await page.getByRole("menuitem", { name: "选系统文件夹..." }).click();
  await expect(page.getByRole("button", { name: /工作目录:\s*带指令的项目/ })).toBeVisible();
  await say(page, "你好");
  await expect(page.getByText("收到第一条")).toBeVisible({ timeout: 30_000 });

  const mainSections = async () =>
    (await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" })).map(
      (r) => (r.body as { systemPromptSections: string[] }).systemPromptSections,
    );
  const [first] = await mainSections();
  expect(first[0]).toBe(IDENTITY);
  expect(first[18].startsWith("## 输出格式")).toBe(true);
  const env = first.find((s) => s.startsWith("## 当前运行环境"))!;
  expect(env).toContain(`- 对话工作目录：${folder}`);
  expect(env).toContain(`## 项目指令（${join(folder, "KELVRO.md")}）\n\n# 项目约定\n回答前先列出文件`);
  expect(first.at(-1)).toBe(BASE);
  await shot("prompt-turn-kelvro");

  writeFileSync(join(folder, "KELVRO.md"), "改过的约定");
  await say(page, "再来");
  await expect(page.getByText("收到第二条")).toBeVisible({ timeout: 30_000 });
  await expect.poll(async () => (await mainSections()).length).toBe(2);
  const [, second] = await mainSections();
  expect(second.find((s) => s.startsWith("## 当前运行环境"))).toContain(`## 项目指令（${join(folder, "KELVRO.md")}）\n\n改过的约定`);
});
