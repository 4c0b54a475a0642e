// Chat turns as the user waits for them, timed by the page's own clock: from the Enter key
// (the key event's time stamp) to the first text of the answer in the message list, and to
// the end of the turn (the stop button gone: the answer stored), each turn followed by the
// bare reference, curl reading the same scripted stream from the stand-in backend (curl's own
// times to the first byte and to the end). Every answer is the same scripted stream of 40
// pieces 10 ms apart, marked with its turn's number. The turns come in conversations of five:
// the first turn of a new conversation, then four turns in a conversation with a few turns.
// Prints the medians and how many answers were stored whole; asserts nothing about the times.
//
//   cd web && npx playwright test --config e2e/bench/playwright.bench.config.ts turns
//   (KELVRO_BENCH_CONVERSATIONS sets the number of conversations, default 8; KELVRO_BENCH_FRAMES=1
//   prints, for the second turn of each conversation, every host frame from the Enter key to the
//   first answer text with the page's time; KELVRO_BENCH_TRACE=1 prints the page's tasks of that
//   turn in the first conversation from a performance trace, in the order they ran)
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { composer, newConversation } from "../chat_helpers";
import { expect, test } from "../fixtures";
import { logHostFrames, takeHostFrames } from "./frame_log";
import { longTasks, startTrace, type TraceEvent } from "./trace_tasks";

const CONVERSATIONS = Number(process.env.KELVRO_BENCH_CONVERSATIONS || 8);
const TURNS_EACH = 5;
const FRAMES = process.env.KELVRO_BENCH_FRAMES === "1";
const TRACE = process.env.KELVRO_BENCH_TRACE === "1";

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;
const range = (values: number[]) => `${Math.min(...values).toFixed(0)}–${Math.max(...values).toFixed(0)}`;

const PIECES = Array.from({ length: 40 }, (_, k) => (k % 8 === 7 ? `第 ${k + 1} 段。\n\n` : `第 ${k + 1} 段，`));
const marker = (n: number) => `〔答${n}〕`;
const answerOf = (n: number) => marker(n) + PIECES.join("");

function steps(n: number): Array<Record<string, unknown>> {
  const out: Array<Record<string, unknown>> = [{ text: marker(n) }];
  for (const piece of PIECES) out.push({ text: piece }, { sleep: 10 });
  out.push({ stop: "stop" }, { end: true });
  return out;
}

interface TurnClock {
  t0: number;
  first: number;
  end: number;
}

declare global {
  interface Window {
    __turnClock?: TurnClock;
  }
}

test("chat turns against the bare stream", async ({ signedIn: { page, session }, phone, script, backend }) => {
  test.setTimeout(1_800_000);
  const run = promisify(execFile);
  if (FRAMES) await logHostFrames(page);
  const field = composer(page);

  /** curl's own times (ms) to the first byte and to the end of the same scripted stream. */
  async function bareStream(n: number): Promise<{ first: number; total: number }> {
    // "other": a request without the chat service's sections, which no page job takes.
    await script({ path: "/api/aiproxy/stream", kind: "other", times: 1, steps: steps(n) });
    const { stdout } = await run("curl", [
      "-s",
      "-o",
      "/dev/null",
      "-w",
      "%{time_starttransfer} %{time_total}",
      "-H",
      "Content-Type: application/json",
      "-H",
      `Authorization: Bearer ${session.accessToken}`,
      "-d",
      JSON.stringify({ modelId: "deepseek-v4-flash", messages: [{ role: "user", content: "你好" }] }),
      `${backend.origin}/api/aiproxy/stream`,
    ]);
    const [first, total] = stdout.trim().split(" ").map((s) => Number(s) * 1000);
    return { first: first ?? NaN, total: total ?? NaN };
  }

  /** Sends message n and answers the page's times from the Enter key to the first answer text and to the turn's end. */
  async function turn(n: number): Promise<{ first: number; end: number }> {
    await script({ path: "/api/aiproxy/stream", kind: "main", times: 1, steps: steps(n) });
    await field.click();
    await field.fill(`问题 ${n}。`);
    await page.evaluate((mark) => {
      const clock: TurnClock = { t0: NaN, first: NaN, end: NaN };
      window.__turnClock = clock;
      const onKey = (e: KeyboardEvent) => {
        if (e.key !== "Enter") return;
        clock.t0 = e.timeStamp;
        window.removeEventListener("keydown", onKey, true);
      };
      window.addEventListener("keydown", onKey, true);
      const observer = new MutationObserver(() => {
        if (Number.isNaN(clock.t0)) return;
        const now = performance.now();
        if (Number.isNaN(clock.first)) {
          if (!document.querySelector('[data-testid="message-scroll"]')?.textContent?.includes(mark)) return;
          clock.first = now;
        }
        if (document.querySelector('[data-testid="composer-stop"]')) return;
        clock.end = now;
        observer.disconnect();
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    }, marker(n));
    const stopTrace = TRACE && n === 2 ? await startTrace(await page.context().newCDPSession(page)) : null;
    await field.press("Enter");
    let traced: TraceEvent[] = [];
    if (stopTrace) {
      await page.waitForFunction(() => !Number.isNaN(window.__turnClock?.first ?? NaN), undefined, { timeout: 120_000, polling: 100 });
      traced = await stopTrace();
    }
    await page.waitForFunction(() => !Number.isNaN(window.__turnClock?.end ?? NaN), undefined, { timeout: 120_000, polling: 100 });
    const clock = await page.evaluate(() => window.__turnClock!);
    if (stopTrace) {
      console.log(`turn ${n} traced, first answer text at ${(clock.first - clock.t0).toFixed(1)} ms; the page's tasks of 0.3 ms or more:`);
      for (const task of longTasks(traced, 0.3, "time")) console.log(`  ${task}`);
    }
    if (FRAMES) {
      const frames = await takeHostFrames(page);
      if (n % TURNS_EACH === 2) {
        console.log(`turn ${n}, first answer text at ${(clock.first - clock.t0).toFixed(1)} ms; host frames (ms from the Enter key):`);
        for (const f of frames) if (f.t >= clock.t0 && f.t <= clock.first) console.log(`${(f.t - clock.t0).toFixed(1).padStart(7)} ${f.dir} ${f.what}`);
      }
    }
    return { first: clock.first - clock.t0, end: clock.end - clock.t0 };
  }

  const firstOfNew: number[] = [];
  const firstInFew: number[] = [];
  const endInFew: number[] = [];
  const bareFirst: number[] = [];
  const bareTotal: number[] = [];
  let n = 0;
  for (let c = 0; c < CONVERSATIONS; c++) {
    await newConversation(page);
    await expect(field).toBeVisible();
    for (let t = 0; t < TURNS_EACH; t++) {
      n += 1;
      const times = await turn(n);
      if (t === 0) firstOfNew.push(times.first);
      else {
        firstInFew.push(times.first);
        endInFew.push(times.end);
      }
      const bare = await bareStream(n);
      bareFirst.push(bare.first);
      bareTotal.push(bare.total);
    }
  }

  const rows = await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" });
  const stored = await page.evaluate(async () => {
    const invoke = window.__kelvroInvoke;
    if (!invoke) throw new Error("no invoke");
    return invoke("plugin:sql|select", { db: "sqlite:kelvro.db", query: "SELECT content FROM messages WHERE role = 'assistant'", values: [] });
  });
  const contents = new Set((stored as Array<{ content: string | null }>).map((r) => r.content));
  const whole = Array.from({ length: n }, (_, i) => answerOf(i + 1)).filter((a) => contents.has(a)).length;

  const ms = (v: number) => `${v.toFixed(1)} ms`;
  const bf = median(bareFirst);
  const bt = median(bareTotal);
  console.log(`turns: ${n} in ${CONVERSATIONS} conversations; model requests of the turns: ${rows.length}`);
  console.log(`answers stored whole / answers sent: ${whole} / ${n}`);
  console.log(`| what the user waits for | median (range) | bare reference, median | target check |`);
  console.log(`|---|---|---|---|`);
  console.log(
    `| Enter → first answer text, conversation with a few turns | ${ms(median(firstInFew))} (${range(firstInFew)}) | ${ms(bf)} | 1.5 × bare + 50 ms = ${ms(1.5 * bf + 50)} |`,
  );
  console.log(`| Enter → first answer text, first turn of a new conversation | ${ms(median(firstOfNew))} (${range(firstOfNew)}) | ${ms(bf)} | 300 ms |`);
  console.log(
    `| Enter → answer stored, conversation with a few turns | ${ms(median(endInFew))} (${range(endInFew)}) | bare stream to its end ${ms(bt)} | ratio ${(median(endInFew) / bt).toFixed(2)} (+${(median(endInFew) - bt).toFixed(0)} ms) |`,
  );
});
