// Typing into the composer while a long answer streams, in Chromium, with a performance trace
// of the page's main thread: the Chromium counterpart of the real window's typing benchmark
// (a conversation of 70 stored messages, an answer of about 30,000 characters of prose,
// tables, TypeScript blocks, lists and 12 diagrams in 255 events 60 ms apart, a key every
// 150 ms until 8 s after the answer was stored). Prints each key's delay (from the key event's
// time stamp to the next frame after it) and the longest tasks of the main thread with where
// their time went (scripts by function, style, layout, paint); the trace is written to
// e2e/artifacts/chat_typing_trace.json. KELVRO_BENCH_CPU_SLOWDOWN slows the page's CPU down by
// that factor (Chromium's throttling), nearer to a loaded machine's WebKit. Asserts nothing
// about the times.
//
//   cd web && npx playwright test --config e2e/bench/playwright.bench.config.ts chat_typing
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { composer, turnEnded } from "../chat_helpers";
import { expect, test } from "../fixtures";
import { ARTIFACTS_DIR } from "../programs";
import { longTasks, startTrace } from "./trace_tasks";
import { diagramAnswer } from "../../chat/markdown/bench/long_answer";

const HISTORY = 70;
const EVENTS = 255;
const GAP_MS = 60;
const KEY_PACE_MS = 150;
const AFTER_END_MS = 8_000;
const SLOWDOWN = Number(process.env.KELVRO_BENCH_CPU_SLOWDOWN || 1);

declare global {
  interface Window {
    __keyDelays?: number[];
    __answerRemounts?: number;
  }
}

function pieces(text: string, count: number): string[] {
  const step = Math.ceil(text.length / count);
  const out: string[] = [];
  for (let at = 0; at < text.length; at += step) out.push(text.slice(at, at + step));
  return out;
}

test("type while a long answer with diagrams streams", async ({ signedIn: app, phone, script }) => {
  const { page } = app;
  test.setTimeout(900_000);
  await app.call("plugin:sql|load", { db: "sqlite:kelvro.db" });
  const run = (query: string, values: unknown[]) => app.call("plugin:sql|execute", { db: "sqlite:kelvro.db", query, values });
  const now = Date.now();
  await run("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('conv_typing', '长回答', ?, ?)", [now, now]);
  const rows: string[] = [];
  const values: unknown[] = [];
  for (let i = 0; i < HISTORY; i++) {
    rows.push("(?, 'conv_typing', ?, ?, ?, ?)");
    const role = i % 2 === 0 ? "user" : "assistant";
    values.push(`m${i}`, i, role, role === "user" ? `history ${i / 2 + 1}.` : `第 ${(i + 1) / 2} 条回答：一段用来测量的文字。一段用来测量的文字。`, now);
  }
  await run(`INSERT INTO messages (id, conversation_id, position, role, content, created_at) VALUES ${rows.join(", ")}`, values);
  await app.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  await page.getByTestId("app-sidebar").locator('[data-conversation-id="conv_typing"]').click();
  await expect(page.getByText("第 35 条回答")).toBeVisible();

  const text = diagramAnswer();
  const steps: Record<string, unknown>[] = [];
  for (const piece of pieces(text, EVENTS)) steps.push({ text: piece }, { sleep: GAP_MS });
  steps.push({ stop: "stop" }, { end: true });
  await script({ path: "/api/aiproxy/stream", kind: "main", phone, match: { lastUserContains: "long answer" }, steps });

  await page.evaluate(() => {
    const delays: number[] = [];
    window.__keyDelays = delays;
    // A long answer's view taken out of the page: drawn again from scratch when it comes back.
    window.__answerRemounts = 0;
    new MutationObserver((records) => {
      for (const record of records)
        for (const node of record.removedNodes)
          if (node instanceof HTMLElement && node.querySelector('[data-message-item="answer"]') && (node.textContent?.length ?? 0) > 5000)
            window.__answerRemounts! += 1;
    }).observe(document.body, { childList: true, subtree: true });
    document.addEventListener(
      "keydown",
      (event) => {
        const sent = event.timeStamp;
        requestAnimationFrame(() => setTimeout(() => delays.push(performance.now() - sent), 0));
      },
      true,
    );
  });

  const cdp = await page.context().newCDPSession(page);
  if (SLOWDOWN > 1) await cdp.send("Emulation.setCPUThrottlingRate", { rate: SLOWDOWN });
  const stopTrace = await startTrace(cdp);

  const field = composer(page);
  await field.click();
  await field.fill("long answer 1.");
  await page.keyboard.press("Enter");
  await expect(field).toHaveText("", { timeout: 30_000 });
  // Asked with a plain selector: a locator's role query walks the whole page, which the trace
  // would count as the page's own work.
  const streaming = () => page.evaluate(() => document.querySelector('button[title="中断生成"]') !== null);
  let endedAt: number | null = null;
  for (let k = 0; endedAt === null || Date.now() - endedAt < AFTER_END_MS || k % 2 === 1; k++) {
    const next = Date.now() + KEY_PACE_MS;
    await page.keyboard.press(k % 2 === 0 ? "x" : "Backspace");
    if (endedAt === null && k % 20 === 19 && !(await streaming())) endedAt = Date.now();
    const wait = next - Date.now();
    if (wait > 0) await page.waitForTimeout(wait);
  }
  const events = await stopTrace();
  if (SLOWDOWN > 1) await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
  writeFileSync(join(ARTIFACTS_DIR, "chat_typing_trace.json"), JSON.stringify({ traceEvents: events }));

  await turnEnded(page);
  const delays = await page.evaluate(() => window.__keyDelays ?? []);
  const remounts = await page.evaluate(() => window.__answerRemounts ?? 0);
  const sorted = [...delays].sort((a, b) => a - b);
  console.log(
    `[chat-typing-bench] cpu slowdown ${SLOWDOWN}: ${delays.length} keys, median ${(sorted[sorted.length >> 1] ?? 0).toFixed(0)} ms, ` +
      `longest ${(sorted.at(-1) ?? 0).toFixed(0)} ms, ${sorted.filter((d) => d > 100).length} over 100 ms; the long answer's view drawn again from scratch ${remounts} times`,
  );
  for (const task of longTasks(events, 50).slice(0, 25)) console.log(`[chat-typing-bench] ${task}`);
});
