// Answers sent back to back in one conversation all arrive whole: each message is sent as
// soon as the previous answer has ended, with a garbage collection between the turns, and
// every answer is stored exactly as the model sent it. The answers are the stand-in model's
// own demo (Markdown with a table, code, formulas and a diagram), so the page works as hard
// as it does for a user.
import { CHROMIUM_ARGS, CHROMIUM_PATH } from "../test/chromium";
import { composer, newConversation } from "./chat_helpers";
import { expect, test } from "./fixtures";

const TURNS = 100;

// `gc()` in the page.
test.use({ launchOptions: { executablePath: CHROMIUM_PATH, args: [...CHROMIUM_ARGS, "--js-flags=--expose-gc"] } });

const question = (n: number) => `问题 ${n}。`;

test("a hundred answers sent back to back are all stored whole", async ({ signedIn: { page }, host, shot }) => {
  test.setTimeout(1_500_000);
  // Without the flag the collections between the turns would silently not happen.
  expect(await page.evaluate(() => typeof (globalThis as { gc?: unknown }).gc)).toBe("function");
  await newConversation(page);
  const field = composer(page);
  const stop = page.getByRole("button", { name: "中断生成" });
  const failures: string[] = [];
  for (let n = 1; n <= TURNS; n++) {
    await field.click();
    await field.fill(question(n));
    await field.press("Enter");
    // The answer quotes the message; the turn has ended once the stop button has gone.
    await expect(page.getByTestId("message-scroll").locator("blockquote").getByText(question(n), { exact: true })).toBeVisible({ timeout: 60_000 });
    await expect(stop).toHaveCount(0, { timeout: 120_000 });
    const banner = page.getByText(/\[network_error\]/);
    if ((await banner.count()) > 0) failures.push(`turn ${n}: ${await banner.first().textContent()}`);
    await page.evaluate(() => (globalThis as unknown as { gc: () => void }).gc());
  }
  expect(failures).toEqual([]);

  // The demo answer is the same for every message but for the quoted message itself and the
  // number of messages the request carried.
  const rows = await host.query("SELECT content FROM messages WHERE role = 'assistant' ORDER BY position");
  const answers = rows.map((r) => String(r.content).replace(/(本次请求的消息数 \| )\d+/, "$1N"));
  expect(answers).toHaveLength(TURNS);
  expect(answers[0]).toContain(question(1));
  expect(answers[0].length).toBeGreaterThan(200);
  const expected = Array.from({ length: TURNS }, (_, i) => answers[0].replaceAll(question(1), question(i + 1)));
  expect(answers).toEqual(expected);
  await shot("answers-kept-after-100-turns");
});

test("the composer keeps the focus when the first message opens the conversation", async ({ signedIn: { page }, phone, script }) => {
  await script([
    { path: "/api/aiproxy/stream", kind: "main", phone, steps: [{ text: "第一条回答。" }, { stop: "stop" }, { end: true }] },
    { path: "/api/aiproxy/stream", kind: "main", phone, steps: [{ text: "第二条回答。" }, { stop: "stop" }, { end: true }] },
  ]);
  await newConversation(page);
  const field = composer(page);
  await field.click();
  await field.pressSequentially("第一个问题");
  await field.press("Enter");
  await expect(page.getByText("第一条回答。")).toBeVisible({ timeout: 30_000 });
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });
  // Typed straight on, without a click into the composer.
  await expect(composer(page)).toBeFocused();
  await page.keyboard.type("第二个问题");
  await page.keyboard.press("Enter");
  await expect(page.getByText("第二条回答。")).toBeVisible({ timeout: 30_000 });
});
