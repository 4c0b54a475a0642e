// The model's upload requests in a chat: `request_upload` shows the upload card with its
// reason and the offered kinds; the files picked in the system's picker are imported into
// the library's default Space (an unsupported one listed as a failure) and the tool's report
// reaches the next request; a skipped card and a turn stopped while the card shows end the
// call with their reasons.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { newConversation, say, turnEnded } from "./chat_helpers";
import { expect, test } from "./fixtures";

type Backend = { requests(f: object): Promise<Array<{ body?: unknown }>> };

const ADVICE = "AI 可基于现有信息继续,或换种方式获取所需资料(如 download_to_outputs / library_search)。";
const NOTES = "第一课: 二次函数的图像是抛物线。\n第二课: 顶点式与一般式的互相转换。\n";

const upload = (args: Record<string, unknown>) => `/tool request_upload ${JSON.stringify(args)}`;

/** The text of the tool result that ends the account's latest main request. */
async function lastToolResult(backend: Backend, phone: string): Promise<string> {
  const logged = await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" });
  const messages = (logged.at(-1)!.body as { messages: Array<{ role: string; content?: unknown }> }).messages;
  const last = messages.at(-1)!;
  expect(last.role).toBe("tool");
  const content = last.content;
  if (typeof content === "string") return content;
  return (content as Array<{ type: string; text?: string }>).map((part) => part.text ?? "").join("");
}


test("an upload request imports the picked files into the default Space and reports them in the next request", async ({
  signedIn: app,
  host,
  backend,
  phone,
  shot,
}) => {
  const { page } = app;
  const folder = join(host.home, "课堂资料");
  mkdirSync(folder, { recursive: true });
  const notes = join(folder, "notes.TXT");
  const program = join(folder, "tool.exe");
  writeFileSync(notes, NOTES);
  writeFileSync(program, "MZ\u0000\u0001");

  await newConversation(page);
  await say(page, `分析我的笔记\n${upload({ reason: "需要你的课堂笔记", extensions: [".TXT", "md", "exe"] })}`);
  const card = page.getByRole("region", { name: "上传文件" });
  await expect(card).toBeVisible({ timeout: 60_000 });
  await expect(card).toContainText("AI 需要上传文件：需要你的课堂笔记");
  await expect(card).toContainText("支持：txt / md");
  await shot("upload-card");

  const asked = (await app.dialogRequests()).length;
  await app.queueDialog([notes, program]);
  await card.getByRole("button", { name: "选择文件" }).click();
  await expect(card).toHaveCount(0, { timeout: 30_000 });
  const picker = (await app.dialogRequests()).slice(asked);
  expect(picker).toHaveLength(1);
  expect(picker[0].options).toMatchObject({ multiple: true, filters: [{ name: "支持的格式", extensions: ["txt", "md"] }] });

  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("✅ 已上传并入库 1 个文件:", { exact: false })).toBeVisible({ timeout: 60_000 });
  await turnEnded(page);

  // The new item stands in the default Space, created for it.
  const items = await host.query<{ id: string; display_name: string; size_bytes: number; space_name: string; is_default: number }>(
    "SELECT k.id, k.display_name, k.size_bytes, s.name AS space_name, s.is_default FROM knowledge_items k JOIN spaces s ON s.id = k.space_id",
  );
  expect(items).toEqual([
    { id: expect.any(String), display_name: "notes.TXT", size_bytes: Buffer.byteLength(NOTES), space_name: "默认", is_default: 1 },
  ]);
  expect(await lastToolResult(backend, phone)).toBe(
    [
      "✅ 已上传并入库 1 个文件:",
      `  - notes.TXT(id=${items[0].id}, ${Buffer.byteLength(NOTES)} B)`,
      "",
      "⚠️ 1 个失败:",
      `  - ${program}: 不支持的格式 .exe(仅 pdf/docx/pptx/xlsx/txt/md)`,
      "",
      "后台正在生成摘要 + 向量索引(30 秒内可被 library_search 检索到)。",
    ].join("\n"),
  );
  await list.getByText("✅ 已上传并入库 1 个文件:", { exact: false }).scrollIntoViewIfNeeded();
  await shot("upload-imported");

  // The library shows the document in its default Space.
  await page.getByRole("button", { name: "资料库" }).first().click();
  const library = page.getByTestId("library-page");
  const space = library.getByRole("button", { name: "默认", exact: true });
  await expect(space).toContainText("1 份资料", { timeout: 30_000 });
  await space.click();
  await expect(library.getByText("notes.TXT").first()).toBeVisible({ timeout: 30_000 });
  await shot("upload-library");
  expect(app.problems).toEqual([]);
});

test("a skipped card, a cancelled picker and a stopped turn end the upload request with their reasons", async ({
  signedIn: app,
  backend,
  phone,
  shot,
}) => {
  const { page } = app;
  const card = page.getByRole("region", { name: "上传文件" });
  await newConversation(page);

  for (const [how, reason] of [
    ["skip", "老师跳过了上传"],
    ["picker", "老师取消了文件选择"],
  ] as const) {
    await say(page, `要一份成绩表\n${upload({ reason: "需要成绩表" })}`);
    await expect(card).toBeVisible({ timeout: 60_000 });
    await expect(card).toContainText("支持：txt / md / pdf / docx / pptx / xlsx");
    if (how === "skip") {
      await card.getByRole("button", { name: "跳过" }).click();
    } else {
      await app.queueDialog(null);
      await card.getByRole("button", { name: "选择文件" }).click();
    }
    await expect(card).toHaveCount(0, { timeout: 30_000 });
    await turnEnded(page);
    expect(await lastToolResult(backend, phone)).toBe(`⚠️ ${reason}\n\n${ADVICE}`);
  }

  // Stopping the turn takes the card away; the call ends, and the next message is sent as usual.
  const before = (await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" })).length;
  await say(page, `再要一次\n${upload({ reason: "需要期末试卷" })}`);
  await expect(card).toContainText("需要期末试卷", { timeout: 60_000 });
  await page.getByRole("button", { name: "中断生成" }).click();
  await expect(card).toHaveCount(0, { timeout: 30_000 });
  await turnEnded(page);
  const call = page.getByTestId("message-scroll").locator('[data-testid="tool-call"][data-tool="request_upload"]').last();
  await expect(call).toContainText("会话取消", { timeout: 30_000 });
  await shot("upload-stopped");
  await say(page, "继续");
  await expect(page.getByTestId("message-scroll").getByText("你好，这里是本地演示后端").last()).toBeVisible({ timeout: 60_000 });
  await turnEnded(page);
  // The stopped turn made one request; the next message's request carries the call's ending.
  const logged = await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" });
  expect(logged.length).toBe(before + 2);
  expect(JSON.stringify(logged.at(-1)!.body)).toContain(JSON.stringify(`⚠️ 会话取消\n\n${ADVICE}`).slice(1, -1));
  expect(app.problems).toEqual([]);
});
