// A 30,000-character answer streamed into the chat page in 3,000 pieces of 10 characters
// (one server-sent event each, a pause of 10 ms after every 5: at most about 5,000 characters a
// second, faster than a model writes) while a timer in the page
// asks for the main thread every 10 ms: prints how late that timer came at worst and at
// the 99th percentile, the browser's long tasks, and the time until the whole answer was
// drawn. Run it against two builds in one session to compare them (KELVRO_HEADLESS_BIN
// names the host whose embedded front end is measured); asserts nothing about the times.
//
//   cd web && npx playwright test --config e2e/bench/playwright.bench.config.ts chat_stream
import { newConversation, say } from "../chat_helpers";
import { expect, test } from "../fixtures";
import { longAnswer } from "../../chat/markdown/bench/long_answer";

const LENGTH = 30_000;
const PIECE = 10;

interface Probe {
  lateness: number[];
  longTasks: number[];
}

declare global {
  interface Window {
    __streamProbe?: Probe & { stop: () => void };
  }
}

test("stream a 30,000-character answer into the chat page", async ({ signedIn: app, phone, script }) => {
  const { page } = app;
  test.setTimeout(900_000);
  const text = longAnswer(LENGTH);
  const steps: Record<string, unknown>[] = [];
  for (let i = 0; i < text.length; i += PIECE) {
    steps.push({ text: text.slice(i, i + PIECE) });
    if ((i / PIECE) % 5 === 4) steps.push({ sleep: 10 });
  }
  await newConversation(page);
  await script({ path: "/api/aiproxy/stream", kind: "main", phone, steps });
  await page.evaluate(() => {
    const probe: Probe = { lateness: [], longTasks: [] };
    let expected = performance.now() + 10;
    const timer = setInterval(() => {
      const now = performance.now();
      probe.lateness.push(Math.max(0, now - expected));
      expected = now + 10;
    }, 10);
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) probe.longTasks.push(entry.duration);
    });
    observer.observe({ type: "longtask" });
    window.__streamProbe = Object.assign(probe, {
      stop: () => {
        clearInterval(timer);
        observer.disconnect();
      },
    });
  });
  const t0 = Date.now();
  await say(page, "写一篇长文");
  // Waited for with a cheap look every half second: the locators' role and text queries walk
  // the whole page, which would be measured as the page's own work.
  await page.waitForFunction(() => document.querySelector('button[title="中断生成"]') !== null, null, { polling: 500, timeout: 60_000 });
  await page.waitForFunction(() => document.querySelector('button[title="中断生成"]') === null, null, { polling: 500, timeout: 800_000 });
  const wall = Date.now() - t0;
  const probe = await page.evaluate(() => {
    const p = window.__streamProbe!;
    p.stop();
    return { lateness: p.lateness, longTasks: p.longTasks };
  });
  // The whole answer was drawn: its last section heading is there.
  const lastSection = [...text.matchAll(/### (第 \d+ 节)/g)].at(-1)?.[1] ?? "";
  await expect(page.getByTestId("text-block").last()).toContainText(lastSection);
  const sorted = [...probe.lateness].sort((a, b) => a - b);
  const p99 = sorted[Math.floor(sorted.length * 0.99)] ?? 0;
  console.log(
    `[chat-stream-bench] ${text.length} chars in ${Math.ceil(text.length / PIECE)} pieces: timer late at most ${Math.max(0, ...sorted).toFixed(0)} ms ` +
      `(p99 ${p99.toFixed(0)} ms, ${sorted.filter((x) => x > 100).length} of ${sorted.length} ticks over 100 ms); ` +
      `long tasks ${probe.longTasks.length} (longest ${Math.max(0, ...probe.longTasks).toFixed(0)} ms, ` +
      `${probe.longTasks.reduce((a, b) => a + b, 0).toFixed(0)} ms in all); answer drawn after ${(wall / 1000).toFixed(1)} s`,
  );
});
