// Skills in the settings and in a chat turn: the "技能" section lists the built-in skills
// and, after "重新加载", the user's files of the skills folder (one replacing a built-in in
// its place, a file without a description left out); the stand-in model then loads a
// user skill with `skill`, whose filled-in instructions reach the next request, while
// the prompt of the turn lists the skill. `install_skill` writes a new skill file only after
// the user allowed it in the approval dialog.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { newConversation, say } from "./chat_helpers";
import { expect, test } from "./fixtures";

const BUILT_IN = ["verify", "simplify", "explain", "commit", "review", "test", "refactor", "debug", "summarize", "remember", "batch", "skillify"];

const WEEKLY = [
  "---",
  "name: weekly-report",
  "description: 把本周的工作整理成周报",
  "when_to_use: 用户说「写周报」时",
  "arguments:",
  "  - week",
  "  - team",
  "model: deepseek-v4-pro",
  "---",
  "",
  "# 周报 ${week}",
  "",
  "为 ${team} 汇总 ${week} 的进展,分已完成、进行中和风险三部分。",
  "",
].join("\n");

const EXPLAIN = ["---", "description: 用打比方的方式讲清楚一个概念", "---", "", "先给一个生活中的比方,再讲机制。", ""].join("\n");
const NO_DESCRIPTION = ["---", "name: draft", "---", "", "还没写完的草稿。", ""].join("\n");

async function openSkills(page: Page) {
  await page.getByRole("button", { name: "设置" }).last().click();
  const section = page.locator('[data-settings-section="skills"]');
  await expect(section.getByText("用户在 kelvro/skills/*.md 写的复用工作流模板")).toBeVisible();
  return section;
}

const rows = (section: ReturnType<Page["locator"]>) => section.getByRole("list", { name: "技能列表" }).getByRole("listitem");

test("the skills section lists the built-in and reloaded user skills, and a turn loads one with skill", async ({
  signedIn: app,
  host,
  backend,
  phone,
  shot,
}) => {
  const { page } = app;
  const section = await openSkills(page);
  await expect(rows(section)).toHaveCount(BUILT_IN.length, { timeout: 30_000 });
  expect(await rows(section).evaluateAll((items) => items.map((li) => li.getAttribute("data-skill-name")))).toEqual(BUILT_IN);
  const batch = section.locator('[data-skill-name="batch"]');
  await expect(batch).toContainText("把大规模机械改动拆成 5-30 个独立单元，并行 sub-agent + worktree + PR");
  await expect(batch).toContainText("args: instruction");

  // Files placed in the folder while the section is open show after a reload.
  const folder = join(host.home, "Documents", "kelvro", "skills");
  mkdirSync(join(folder, "archive"), { recursive: true });
  writeFileSync(join(folder, "weekly-report.md"), WEEKLY);
  writeFileSync(join(folder, "explain.MD"), EXPLAIN);
  writeFileSync(join(folder, "draft.md"), NO_DESCRIPTION);
  writeFileSync(join(folder, "archive", "old.md"), "---\ndescription: 子文件夹里的不读\n---\n\n旧的。\n");
  await expect(rows(section)).toHaveCount(BUILT_IN.length);
  await section.getByRole("button", { name: "重新加载" }).click();
  await expect(rows(section)).toHaveCount(BUILT_IN.length + 1, { timeout: 30_000 });
  expect(await rows(section).evaluateAll((items) => items.map((li) => li.getAttribute("data-skill-name")))).toEqual([...BUILT_IN, "weekly-report"]);
  // The user's "explain" stands in the built-in's place with its own description.
  await expect(section.locator('[data-skill-name="explain"]')).toContainText("用打比方的方式讲清楚一个概念");
  const weekly = section.locator('[data-skill-name="weekly-report"]');
  await expect(weekly).toContainText("把本周的工作整理成周报");
  await expect(weekly).toContainText("deepseek-v4-pro");
  await expect(weekly).toContainText("args: week, team");
  await expect(section.getByRole("button", { name: "重新加载" })).toBeEnabled();
  await section.evaluate((el) => el.scrollIntoView({ block: "start" }));
  await shot("settings-skills-top");
  await weekly.scrollIntoViewIfNeeded();
  await shot("settings-skills");

  // A turn whose model loads the user skill with its arguments.
  await newConversation(page);
  await say(page, `写周报\n/tool skill ${JSON.stringify({ skill_name: "weekly-report", args: { week: "第 3 周", team: "前端组" } })}`);
  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("工具已执行完毕", { exact: false })).toBeVisible({ timeout: 60_000 });
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });
  await expect(list.getByText("已加载 skill: weekly-report", { exact: false })).toBeVisible();

  const main = await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" });
  expect(main).toHaveLength(2);
  const sections = (main[0].body as { systemPromptSections?: string[] }).systemPromptSections ?? [];
  const listed = sections.find((s) => s.includes('<skill name="weekly-report">'));
  expect(listed).toContain(
    '<skill name="weekly-report">\ndescription: 把本周的工作整理成周报\nwhen_to_use: 用户说「写周报」时\narguments: week, team\n</skill>',
  );
  expect(listed).toContain('<skill name="explain">\ndescription: 用打比方的方式讲清楚一个概念\n</skill>');
  expect(listed).not.toContain('name="draft"');
  const messages = (main[1].body as { messages: Array<{ role: string; content?: unknown }> }).messages;
  const result = messages.at(-1)!;
  expect(result.role).toBe("tool");
  expect(JSON.stringify(result.content)).toContain(
    JSON.stringify(
      "已加载 skill: weekly-report\ndescription: 把本周的工作整理成周报\n\n--- skill 指令 ---\n# 周报 第 3 周\n\n为 前端组 汇总 第 3 周 的进展,分已完成、进行中和风险三部分。",
    ).slice(1, -1),
  );
  await list.getByText("已加载 skill: weekly-report", { exact: false }).scrollIntoViewIfNeeded();
  await shot("skill-turn");
  expect(app.problems).toEqual([]);
});

test("install_skill writes the skill only once the user allows it, and the section lists it at once", async ({ signedIn: app, host, shot }) => {
  const { page } = app;
  const file = join(host.home, "Documents", "kelvro", "skills", "meeting-notes.md");
  const install = {
    name: "meeting-notes",
    description: "会议纪要: 按议题整理",
    when_to_use: "用户贴来会议录音稿时",
    arguments: ["topic"],
    body: "# 会议纪要\n\n按 $ARG1 的议题逐条整理决定与待办。",
  };
  const ask = async () => {
    await say(page, `存成技能\n/tool install_skill ${JSON.stringify(install)}`);
    const dialog = page.getByRole("dialog");
    await expect(dialog).toContainText("AI 想执行 install_skill", { timeout: 30_000 });
    await expect(dialog.getByTestId("approval-input")).toContainText("按 $ARG1 的议题逐条整理决定与待办。");
    return dialog;
  };
  const list = page.getByTestId("message-scroll");

  await newConversation(page);
  let dialog = await ask();
  await shot("install-skill-approval");
  await dialog.getByRole("button", { name: "拒绝" }).click();
  await expect(dialog).toHaveCount(0);
  await expect(list.getByText("工具已执行完毕", { exact: false })).toHaveCount(1, { timeout: 60_000 });
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });
  expect(existsSync(file)).toBe(false);

  dialog = await ask();
  await dialog.getByRole("button", { name: "本次允许" }).click();
  await expect(dialog).toHaveCount(0);
  await expect(list.getByText('已安装 skill "meeting-notes"(会议纪要: 按议题整理)', { exact: false })).toBeVisible({ timeout: 60_000 });
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });
  // The description holds ": ", so it is written in quotes and read back as given.
  expect(readFileSync(file, "utf8")).toBe(
    [
      "---",
      "name: meeting-notes",
      'description: "会议纪要: 按议题整理"',
      "when_to_use: 用户贴来会议录音稿时",
      "arguments:",
      "  - topic",
      "---",
      "",
      "# 会议纪要\n\n按 $ARG1 的议题逐条整理决定与待办。",
    ].join("\n"),
  );

  const section = await openSkills(page);
  const row = section.locator('[data-skill-name="meeting-notes"]');
  await expect(row).toContainText("会议纪要: 按议题整理", { timeout: 30_000 });
  await expect(row).toContainText("args: topic");
  await row.scrollIntoViewIfNeeded();
  await shot("settings-skills-installed");
  expect(app.problems).toEqual([]);
});
