// A message sent the instant the turn before it ends: the model is sent the whole
// conversation, the turn that has just ended included, however soon the send comes.
import { composer, newConversation } from "./chat_helpers";
import { expect, test } from "./fixtures";

const STREAM = "/api/aiproxy/stream";
const ROUNDS = 10;

type Sent = { role: string; content?: unknown };

/** The text of a message as the model was sent it. */
function textOf(m: Sent): string {
  if (typeof m.content === "string") return m.content;
  if (Array.isArray(m.content)) return m.content.map((b: { text?: string }) => b.text ?? "").join("");
  return "";
}

test("a message sent the instant the turn before it ends reaches the model with that turn, ten times over", async ({
  signedIn: { page },
  backend,
  phone,
  script,
  shot,
}) => {
  const hold = (i: number) => `quick-send-${phone}-${i}`;
  for (let i = 1; i <= ROUNDS; i++) {
    await script({
      path: STREAM,
      kind: "main",
      phone,
      match: { lastUserContains: `第${i}问` },
      steps: [{ text: `第${i}答` }, { hold: hold(i) }, { stop: "stop" }],
    });
  }
  await newConversation(page);
  const field = composer(page);
  await field.click();
  await field.fill("第1问");
  await page.getByRole("button", { name: "发送 (Enter)" }).click();

  for (let i = 2; i <= ROUNDS + 1; i++) {
    const list = page.getByTestId("message-scroll");
    await expect(list.getByText(`第${i - 1}答`)).toBeVisible({ timeout: 30_000 });
    if (i <= ROUNDS) {
      // The next message is typed while the answer is still open; the send button is pressed
      // in the same task in which it comes back, before anything else of the page runs.
      await field.fill(`第${i}问`);
      const pressed = page.evaluate(
        () =>
          new Promise<void>((resolve) => {
            const press = () => {
              const button = document.querySelector<HTMLButtonElement>('button[aria-label="发送 (Enter)"]');
              if (!button || button.disabled) return false;
              button.click();
              resolve();
              return true;
            };
            if (press()) return;
            const watch = new MutationObserver(() => {
              if (press()) watch.disconnect();
            });
            watch.observe(document.body, { subtree: true, childList: true, attributes: true });
          }),
      );
      await backend.releaseHold(hold(i - 1));
      await pressed;
      await expect(field).toHaveText("", { timeout: 30_000 });
    } else {
      await backend.releaseHold(hold(i - 1));
    }
  }
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });

  // Every request held every earlier question and answer, in order, and its own question last.
  const logged = await backend.requests({ path: STREAM, phone, kind: "main" });
  expect(logged).toHaveLength(ROUNDS);
  logged.forEach((request, k) => {
    const sent = ((request.body as { messages?: Sent[] }).messages ?? []).filter((m) => m.role === "user" || m.role === "assistant");
    const expected: [string, string][] = [];
    for (let j = 1; j <= k; j++) expected.push(["user", `第${j}问`], ["assistant", `第${j}答`]);
    expected.push(["user", `第${k + 1}问`]);
    expect(
      sent.map((m) => [m.role, textOf(m)]),
      `request ${k + 1}`,
    ).toEqual(expected);
  });
  await shot("quick-send-ten-turns");
});
