// Long-term memory from the user's side: a turn whose model calls save_memory, the
// memories in the "记忆" section of the settings page, pinning and deleting them
// there, a hand edit of a topic file, and the next turn's request carrying what
// is left (and nothing of what was deleted).
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { newConversation, openMemorySection, say } from "./chat_helpers";
import { expect, test } from "./fixtures";

const STREAM = "/api/aiproxy/stream";

const saveCall = (id: string, args: Record<string, string>) => ({
  path: STREAM,
  kind: "main",
  steps: [{ tool_call: { id, name: "save_memory", argumentsPartial: JSON.stringify(args) } }, { stop: "tool_calls" }],
});

const STYLE = { name: "写作风格", description: "用户偏好的回答方式", type: "teaching", content: "回答先给结论,再列要点;不用表情符号。" };
const CITY = { name: "常住城市", description: "用户住在哪里", type: "user", content: "用户住在杭州西湖区。" };

test("a memory the model saves shows in 记忆, is pinned, edited by hand and deleted there, and the next turn carries it", async ({
  signedIn: app,
  host,
  backend,
  phone,
  script,
  shot,
}) => {
  const { page } = app;
  await script([
    saveCall("call_mem_style", STYLE),
    saveCall("call_mem_city", CITY),
    { path: STREAM, kind: "main", steps: [{ text: "好的,这两条我都记住了。" }, { stop: "stop" }] },
  ]);
  await newConversation(page);
  await say(page, "帮我记住:回答先给结论再列要点,不用表情符号;另外我住在杭州西湖区。");
  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("好的,这两条我都记住了。")).toBeVisible({ timeout: 60_000 });
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });
  await shot("memory-saved-in-turn");

  // The model got the tools' results.
  const mainBodies = async () => (await backend.requests({ path: STREAM, phone, kind: "main" })).map((r) => r.body as MainBody);
  const afterSaves = (await mainBodies()).at(-1)!;
  const toolResults = afterSaves.messages.filter((m) => m.role === "tool").map((m) => textOf(m.content));
  expect(toolResults).toHaveLength(2);
  expect(toolResults[0]).toMatch(/^已保存新 memory「写作风格」\(id=mem_\d+_[0-9a-f]{4}\)$/);
  expect(toolResults[1]).toMatch(/^已保存新 memory「常住城市」\(id=mem_\d+_[0-9a-f]{4}\)$/);

  // Both memories in the section: the newer one first, with type label and age.
  const section = await openMemorySection(page);
  await expect(section.getByText("AI 记住的关于你的信息 · 2 条")).toBeVisible({ timeout: 30_000 });
  const names = section.getByTestId("memory-name");
  await expect(names).toHaveText(["常住城市", "写作风格"]);
  const styleRow = section.locator("li").filter({ hasText: "写作风格" });
  const cityRow = section.locator("li").filter({ hasText: "常住城市" });
  await expect(styleRow).toContainText("工作流");
  await expect(styleRow).toContainText("用户偏好的回答方式");
  await expect(cityRow).toContainText("关于我");
  await styleRow.getByRole("button", { name: /写作风格/ }).click();
  await expect(styleRow.getByTestId("memory-content")).toHaveText(STYLE.content);
  await shot("memory-section-two");

  // The store's files: one topic file per memory and the index.
  const folder = memoryFolder(host.home);
  const topics = join(folder, "topics");
  await expect.poll(() => (existsSync(topics) ? readdirSync(topics).sort() : []), { timeout: 30_000 }).toEqual(["常住城市.md", "写作风格.md"].sort());
  expect(readFileSync(join(topics, "写作风格.md"), "utf8")).toContain("pinned: false\n");

  // Pinning the older one moves it first and marks it; the row keeps its change time.
  type Row = { id: string; pinned: number; updated_at: number };
  const rowOf = async (name: string): Promise<Row | undefined> =>
    (await host.query<Row>("SELECT id, pinned, updated_at FROM memories WHERE name = ?1", [name]))[0];
  const styleBefore = (await rowOf(STYLE.name))!;
  await styleRow.getByRole("button", { name: "置顶(召回时优先)", exact: true }).click();
  await expect(names).toHaveText(["写作风格", "常住城市"], { timeout: 30_000 });
  await expect(styleRow.getByLabel("已置顶")).toBeVisible();
  await expect(styleRow.getByRole("button", { name: "取消置顶", exact: true })).toBeVisible();
  await expect.poll(async () => (await rowOf(STYLE.name))?.pinned).toBe(1);
  expect((await rowOf(STYLE.name))?.updated_at).toBe(styleBefore.updated_at);
  await expect.poll(() => readFileSync(join(topics, "写作风格.md"), "utf8"), { timeout: 30_000 }).toContain("pinned: true\n");
  await expect.poll(() => readFileSync(join(folder, "MEMORY.md"), "utf8"), { timeout: 30_000 }).toContain("- [📌 写作风格](./topics/写作风格.md) — 用户偏好的回答方式");
  await shot("memory-section-pinned");

  // Deleting asks first; "取消" keeps the memory, "删除" removes the row and its file.
  await cityRow.getByRole("button", { name: "删除", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "删除记忆" });
  await expect(dialog).toContainText('"常住城市" 删除后无法恢复，AI 也会忘记这条信息。');
  await shot("memory-delete-dialog");
  await dialog.getByRole("button", { name: "取消", exact: true }).click();
  await expect(dialog).toHaveCount(0);
  await expect(names).toHaveCount(2);
  await cityRow.getByRole("button", { name: "删除", exact: true }).click();
  await dialog.getByRole("button", { name: "删除", exact: true }).click();
  await expect(names).toHaveText(["写作风格"], { timeout: 30_000 });
  await expect(section.getByText("AI 记住的关于你的信息 · 1 条")).toBeVisible();
  await expect.poll(async () => await rowOf(CITY.name)).toBeUndefined();
  await expect.poll(() => readdirSync(topics), { timeout: 30_000 }).toEqual(["写作风格.md"]);
  await expect.poll(() => readFileSync(join(folder, "MEMORY.md"), "utf8"), { timeout: 30_000 }).not.toContain("常住城市");
  await shot("memory-section-after-delete");

  // The page has no editor: the user edits the topic file's body by hand, which the next read takes.
  const styleFile = join(topics, "写作风格.md");
  const edited = "回答先给结论,再列要点;不用表情符号;代码用 TypeScript 举例。";
  writeFileSync(styleFile, readFileSync(styleFile, "utf8").replace(STYLE.content, edited));

  // The next turn's request carries the pinned memory with its edited body, and not the deleted one.
  await script({ path: STREAM, kind: "main", steps: [{ text: "按你的习惯:结论先行。" }, { stop: "stop" }] });
  await page.getByRole("button", { name: "新对话" }).first().click();
  await say(page, "帮我写一段介绍我们新产品的开场白,大概三句话就行。");
  await expect(page.getByTestId("message-scroll").getByText("按你的习惯:结论先行。")).toBeVisible({ timeout: 60_000 });
  const recalled = (await mainBodies()).at(-1)!.systemPromptSections.find((s) => s.startsWith("## 长期记忆"));
  expect(recalled).toBeDefined();
  expect(recalled).toContain(`### [写作风格] (type=teaching, id=${styleBefore.id}) 📌pinned\ndescription: 用户偏好的回答方式\n${edited}`);
  expect(recalled).not.toContain("常住城市");
  expect(recalled).not.toContain("杭州");

  // The settings list reads the edited body too.
  const again = await openMemorySection(page);
  const row = again.locator("li").filter({ hasText: "写作风格" });
  await row.getByRole("button", { name: /写作风格/ }).click();
  await expect(row.getByTestId("memory-content")).toHaveText(edited);
  await shot("memory-section-edited-body");

  // Extraction after clean turns: none for the turn that saved memories itself, one for the last.
  await expect
    .poll(async () => (await backend.requests({ path: STREAM, phone, kind: "memory_extraction" })).length, { timeout: 60_000 })
    .toBeGreaterThan(0);
  const extraction = await backend.requests({ path: STREAM, phone, kind: "memory_extraction" });
  expect(extraction).toHaveLength(1);
  const transcript = JSON.stringify(extraction[0].body);
  expect(transcript).toContain("帮我写一段介绍我们新产品的开场白");
  expect(transcript).not.toContain("杭州西湖区");
});

interface MainBody {
  messages: { role: string; content: unknown }[];
  systemPromptSections: string[];
}

function textOf(content: unknown): string {
  if (typeof content === "string") return content;
  if (Array.isArray(content)) return content.map((b: { text?: string }) => b.text ?? "").join("");
  return JSON.stringify(content);
}

/** The signed-in user's memory folder (the only user folder of this test's host). */
function memoryFolder(home: string): string {
  const users = join(home, "Documents", "kelvro", "users");
  const found = existsSync(users) ? readdirSync(users) : [];
  expect(found).toHaveLength(1);
  return join(users, found[0], "memory");
}
