// Conversations whose stored rows an older or interrupted run left damaged still open: what
// cannot be read is left out or shows a stand-in, the rest of the conversation is there.
import { expect, test } from "./fixtures";

type Row = { role: "user" | "assistant" | "tool"; content?: string; blocks?: string; attachments?: string; calls?: string; callId?: string };

const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Each case: the damaged rows of one conversation, between a question and an answer that must show.
const cases: { name: string; rows: Row[]; shows?: string }[] = [
  { name: "附件为 null", rows: [{ role: "user", content: "看附件", attachments: "[null]" }] },
  { name: "附件缺字段", rows: [{ role: "user", content: "看附件二", attachments: '[{"name":"a.txt"},5,"x"]' }] },
  {
    name: "工具名为 null",
    rows: [
      { role: "assistant", content: "我来查", calls: '[{"id":"c1","name":null,"argumentsJson":"{}"}]' },
      { role: "tool", content: "查到了", callId: "c1" },
    ],
    shows: "unknown_tool",
  },
  { name: "工具调用为 null", rows: [{ role: "assistant", content: "我来算", calls: "[null]" }] },
  {
    name: "图片缺 media_type",
    rows: [{ role: "user", blocks: JSON.stringify([{ type: "text", text: "看图" }, { type: "image", source: { type: "base64", data: PNG } }]) }],
    shows: "[无法读取的内容]",
  },
  {
    name: "工具结果块无来源",
    rows: [
      { role: "assistant", content: "截个图", calls: '[{"id":"c2","name":"screenshot","argumentsJson":"{}"}]' },
      { role: "tool", blocks: '[{"type":"image"},null,{"type":"text","text":7}]', callId: "c2" },
    ],
  },
  { name: "文本块不是文本", rows: [{ role: "assistant", blocks: '[{"type":"text","text":{"a":1}},{"type":"text","text":"还在"}]' }], shows: "还在" },
];

test("conversations with damaged stored rows open, each with what can be read", async ({ signedIn: app, shot }) => {
  const { page } = app;
  const now = Date.now();
  await app.call("plugin:sql|load", { db: "sqlite:kelvro.db" });
  const run = (query: string, values: unknown[]) => app.call("plugin:sql|execute", { db: "sqlite:kelvro.db", query, values });
  const insert =
    "INSERT INTO messages (id, conversation_id, position, role, content, content_blocks_json, attachments_json, tool_calls_json, tool_call_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  for (const [n, c] of cases.entries()) {
    const conv = `conv_damaged_${n}`;
    await run("INSERT INTO conversations (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)", [conv, c.name, now + n, now + n]);
    const rows: Row[] = [{ role: "user", content: `问题${n}` }, ...c.rows, { role: "assistant", content: `回答${n}` }];
    for (const [i, r] of rows.entries()) {
      await run(insert, [`m_${n}_${i}`, conv, i, r.role, r.content ?? null, r.blocks ?? null, r.attachments ?? null, r.calls ?? null, r.callId ?? null, now]);
    }
  }
  await app.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  const list = page.getByTestId("message-scroll");
  for (const [n, c] of cases.entries()) {
    await page.getByTestId("app-sidebar").getByText(c.name, { exact: true }).click();
    await expect(list.getByText(`回答${n}`, { exact: true }), c.name).toBeVisible({ timeout: 30_000 });
    await expect(list.getByText(`问题${n}`, { exact: true })).toBeVisible();
    if (c.shows) await expect(list.getByText(c.shows, { exact: false }).first(), c.name).toBeVisible();
    await expect(page.getByText("界面出错了")).toHaveCount(0);
    if (n === 2 || n === 4) await shot(`stored-rows-damaged-${n}`);
  }
  expect(app.problems).toEqual([]);
});
