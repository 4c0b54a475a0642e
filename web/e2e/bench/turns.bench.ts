// Chat turns as the user waits for them, timed by the page's own clock: from the Enter key
// (the key event's time stamp) to the first text of the answer painted in the message list (the
// first task after the frame that drew it), and to the end of the turn (the stop button gone:
// the answer stored). Each turn is followed by the bare reference in the same page: Enter in a
// field of the benchmark's own, the same scripted stream read by the page's own `fetch` straight
// from the stand-in backend, its text put into an element and timed to its first paint the same
// way, and to the stream's end. Every answer is the same scripted stream of 40 pieces 10 ms
// apart, marked with its turn's number. The turns come in conversations of five: the first turn
// of a new conversation, then four turns in a conversation with a few turns. Prints the medians
// and how many answers were stored whole; asserts nothing about the times.
//
//   cd web && npx playwright test --config e2e/bench/playwright.bench.config.ts turns
//   (KELVRO_BENCH_CONVERSATIONS sets the number of conversations, default 8; KELVRO_BENCH_FRAMES=1
//   prints, for the second turn of each conversation, every host frame from the Enter key to the
//   first answer text with the page's time; KELVRO_BENCH_TRACE=1 prints the page's tasks of that
//   turn in the first conversation from a performance trace, in the order they ran)
import { CHROMIUM_ARGS, CHROMIUM_PATH } from "../../test/chromium";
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
    __bareClock?: TurnClock;
    __afterPaint?: (done: (at: number) => void) => void;
  }
}

// The bare reader fetches the stand-in backend from the page's origin, which neither the page's
// policy nor the stand-in's answers (no cross-origin headers) allow: both are set aside for this
// file's browser alone.
test.use({ bypassCSP: true, launchOptions: { executablePath: CHROMIUM_PATH, args: [...CHROMIUM_ARGS, "--disable-web-security"] } });

test("chat turns against the bare stream", async ({ signedIn: { page, session }, phone, script, backend }) => {
  test.setTimeout(1_800_000);
  if (FRAMES) await logHostFrames(page);
  const field = composer(page);
  await page.evaluate(() => {
    // The time of the first task after the next frame: what that frame drew has been painted.
    window.__afterPaint = (done) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => done(performance.now());
        channel.port2.postMessage(null);
      });
  });

  /** The bare stream in the same page: Enter in a field of its own, the page's fetch, the text put in an element. */
  async function bareStream(n: number): Promise<{ first: number; total: number }> {
    // "other": a request without the chat service's sections, which no page job takes.
    await script({ path: "/api/aiproxy/stream", kind: "other", times: 1, steps: steps(n) });
    await page.evaluate(
      ({ url, token, mark }) => {
        const clock: TurnClock = { t0: NaN, first: NaN, end: NaN };
        window.__bareClock = clock;
        document.getElementById("bare-stream")?.remove();
        const box = document.createElement("div");
        box.id = "bare-stream";
        box.style.cssText = "position:fixed;left:0;bottom:0;z-index:99999;background:#fff;font-size:14px";
        const input = document.createElement("input");
        const out = document.createElement("div");
        box.append(input, out);
        document.body.append(box);
        input.addEventListener("keydown", (e) => {
          if (e.key !== "Enter") return;
          clock.t0 = e.timeStamp;
          void (async () => {
            const reply = await fetch(url, {
              method: "POST",
              headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
              body: JSON.stringify({ modelId: "deepseek-v4-flash", messages: [{ role: "user", content: "你好" }] }),
            });
            const reader = reply.body!.pipeThrough(new TextDecoderStream()).getReader();
            for (;;) {
              const { done, value } = await reader.read();
              if (done) break;
              out.textContent += value;
              if (Number.isNaN(clock.first) && out.textContent.includes(mark)) {
                clock.first = -1;
                window.__afterPaint!((at) => (clock.first = at));
              }
            }
            clock.end = performance.now();
          })();
        });
        input.focus();
      },
      { url: `${backend.origin}/api/aiproxy/stream`, token: session.accessToken, mark: marker(n) },
    );
    await page.locator("#bare-stream input").press("Enter");
    await page.waitForFunction(() => !Number.isNaN(window.__bareClock?.end ?? NaN) && (window.__bareClock?.first ?? -1) > 0, undefined, {
      timeout: 120_000,
      polling: 100,
    });
    const clock = await page.evaluate(() => {
      document.getElementById("bare-stream")?.remove();
      return window.__bareClock!;
    });
    return { first: clock.first - clock.t0, total: clock.end - clock.t0 };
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
          clock.first = -1;
          window.__afterPaint!((at) => (clock.first = at));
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
      await page.waitForFunction(() => (window.__turnClock?.first ?? -1) > 0, undefined, { timeout: 120_000, polling: 100 });
      traced = await stopTrace();
    }
    await page.waitForFunction(() => !Number.isNaN(window.__turnClock?.end ?? NaN) && (window.__turnClock?.first ?? -1) > 0, undefined, {
      timeout: 120_000,
      polling: 100,
    });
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
    `| Enter → first answer text painted, conversation with a few turns | ${ms(median(firstInFew))} (${range(firstInFew)}) | bare stream's first text painted ${ms(bf)} (${range(bareFirst)}) | 1.5 × bare + 50 ms = ${ms(1.5 * bf + 50)} |`,
  );
  console.log(`| Enter → first answer text painted, first turn of a new conversation | ${ms(median(firstOfNew))} (${range(firstOfNew)}) | ${ms(bf)} | 300 ms |`);
  console.log(
    `| Enter → answer stored, conversation with a few turns | ${ms(median(endInFew))} (${range(endInFew)}) | bare stream read to its end ${ms(bt)} | ratio ${(median(endInFew) / bt).toFixed(2)} (+${(median(endInFew) - bt).toFixed(0)} ms) |`,
  );
});
