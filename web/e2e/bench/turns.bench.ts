// A hundred chat turns sent back to back in one conversation, each with the same scripted
// answer: how many answers were stored whole against how many the model sent, and the time
// of a turn (send to the end of the turn in the page) against the bare stream of the same
// scripted answer read straight from the stand-in backend in the same run. Prints the figures;
// asserts nothing about the times.
//
//   cd web && npx playwright test --config e2e/bench/playwright.bench.config.ts turns
import { composer, newConversation } from "../chat_helpers";
import { expect, test } from "../fixtures";

const TURNS = 100;
const BARE_RUNS = 20;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? 0;

const PIECES = Array.from({ length: 40 }, (_, k) => (k % 8 === 7 ? `第 ${k + 1} 段。\n\n` : `第 ${k + 1} 段，`));
const ANSWER = PIECES.join("");

function steps(): Array<Record<string, unknown>> {
  const out: Array<Record<string, unknown>> = [];
  for (const piece of PIECES) out.push({ text: piece }, { sleep: 10 });
  out.push({ stop: "stop" }, { end: true });
  return out;
}

test("a hundred turns back to back", async ({ signedIn: { page, session }, phone, script, host }) => {
  test.setTimeout(1_500_000);
  await script({ path: "/api/aiproxy/stream", kind: "main", phone, times: TURNS, steps: steps() });
  await newConversation(page);
  const field = composer(page);
  const stop = page.getByRole("button", { name: "中断生成" });
  const perTurn: number[] = [];
  for (let n = 1; n <= TURNS; n++) {
    const t0 = performance.now();
    await field.click();
    await field.fill(`问题 ${n}。`);
    await field.press("Enter");
    await expect(page.getByTestId("message-scroll").getByText(`问题 ${n}。`, { exact: true })).toBeVisible({ timeout: 60_000 });
    await expect(stop).toHaveCount(0, { timeout: 120_000 });
    perTurn.push(performance.now() - t0);
  }
  const rows = await host.query("SELECT content FROM messages WHERE role = 'assistant'");
  const whole = rows.filter((r) => r.content === ANSWER).length;

  // The same answer as a bare stream: the request from here, read to its end.
  await script({ path: "/api/aiproxy/stream", phone, times: BARE_RUNS, steps: steps() });
  const bare: number[] = [];
  for (let r = 0; r < BARE_RUNS; r++) {
    const t0 = performance.now();
    const reply = await fetch("http://127.0.0.1:5212/api/aiproxy/stream", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${session.accessToken}` },
      body: JSON.stringify({ modelId: "deepseek-v4-flash", messages: [{ role: "user", content: "你好" }] }),
    });
    await reply.text();
    bare.push(performance.now() - t0);
  }
  const t = median(perTurn);
  const b = median(bare);
  console.log(`answers stored whole / answers sent: ${whole} / ${TURNS} = ${(whole / TURNS).toFixed(2)}`);
  console.log(`turn: median ${t.toFixed(0)} ms (p90 ${[...perTurn].sort((x, y) => x - y)[Math.floor(TURNS * 0.9)]?.toFixed(0)} ms)`);
  console.log(`bare stream of the same answer: median ${b.toFixed(0)} ms`);
  console.log(`ratio turn / bare stream: ${(t / b).toFixed(2)}`);
});
