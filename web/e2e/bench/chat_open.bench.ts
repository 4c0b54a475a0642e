// Opening a conversation of 2,000 stored messages in the chat page (rows, rebuild,
// first drawn frame) against reading the same rows alone, in one run. Prints the
// times; asserts nothing about them.
//
// The two never overlap: each starts only once every call the page made to the host has been
// answered and the page has drawn two frames since, and they take turns going first.
// KELVRO_BENCH_TRACE=1 also writes a Chromium performance trace of one more open to
// e2e/artifacts/chat_open_trace.json and prints its long tasks.
//
//   cd web && npx playwright test --config e2e/bench/playwright.bench.config.ts chat_open
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, test } from "../fixtures";
import { ARTIFACTS_DIR } from "../programs";
import { longTasks, startTrace } from "./trace_tasks";

const MESSAGES = 2_000;
const RUNS = 15;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? 0;

declare global {
  interface Window {
    /** How many of the page's calls to the host are unanswered, and how many were made. */
    __benchHostCalls?: () => { open: number; made: number };
  }
}

/**
 * Counts the page's calls to the host on its socket: a request frame starts with its id, and
 * so does an answer (a JSON string cannot hold an unescaped quote, so the pattern is found
 * nowhere else). Watched from inside the page: Playwright's own watching of a socket makes the
 * browser copy every frame out to it, which took the page about 100 ms for the rows' answer.
 */
function watchHostCalls(): void {
  const open = new Set<number>();
  let made = 0;
  const watched = new WeakSet<WebSocket>();
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (this: WebSocket, data) {
    const id = typeof data === "string" ? /^\{"id":(\d+),/.exec(data)?.[1] : undefined;
    if (id !== undefined) {
      open.add(Number(id));
      made += 1;
    }
    if (!watched.has(this)) {
      watched.add(this);
      this.addEventListener("message", (event: MessageEvent) => {
        if (typeof event.data === "string") for (const match of event.data.matchAll(/\{"id":(\d+),"ok":/g)) open.delete(Number(match[1]));
      });
    }
    send.call(this, data);
  };
  window.__benchHostCalls = () => ({ open: open.size, made });
}

/** Until no call of the page is unanswered, and none was made, over two frames. */
function settle(page: Page): Promise<void> {
  return page.evaluate(
    () =>
      new Promise<void>((resolve) => {
        const calls = window.__benchHostCalls;
        if (!calls) throw new Error("the host calls are not watched");
        let quietSince = -1;
        const look = () => {
          const { open, made } = calls();
          if (open === 0 && made === quietSince) resolve();
          else {
            quietSince = open === 0 ? made : -1;
            requestAnimationFrame(look);
          }
        };
        requestAnimationFrame(look);
      }),
  );
}

test("open a conversation of 2,000 messages", async ({ signedIn: app }) => {
  const { page } = app;
  test.setTimeout(600_000);
  await app.call("plugin:sql|load", { db: "sqlite:kelvro.db" });
  const run = (query: string, values: unknown[]) => app.call("plugin:sql|execute", { db: "sqlite:kelvro.db", query, values });
  const now = Date.now();
  await run("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('conv_big', '长对话', ?, ?)", [now, now]);
  await run("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('conv_small', '短对话', ?, ?)", [now + 1, now + 1]);
  for (let start = 0; start < MESSAGES; start += 200) {
    const rows: string[] = [];
    const values: unknown[] = [];
    for (let i = start; i < start + 200; i++) {
      rows.push("(?, 'conv_big', ?, ?, ?, ?)");
      const role = i % 2 === 0 ? "user" : "assistant";
      values.push(`m${i}`, i, role, `${role === "user" ? "问题" : "回答"} ${i}：${"一段用来测量的文字。".repeat(8)}`, now);
    }
    await run(`INSERT INTO messages (id, conversation_id, position, role, content, created_at) VALUES ${rows.join(", ")}`, values);
  }
  await page.addInitScript(watchHostCalls);
  await app.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  const rowOf = (id: string) => page.getByTestId("app-sidebar").locator(`[data-conversation-id="${id}"]`);
  await rowOf("conv_small").click();

  const toSmall = async () => {
    await rowOf("conv_small").click();
    await expect(page.getByText("开始一段对话。")).toBeVisible();
    await settle(page);
  };
  const openBig = () =>
    page.evaluate(
      () =>
        new Promise<number>((resolve) => {
          const t0 = performance.mark("chat-open").startTime;
          const seen = () => {
            const drawn = document.querySelector('[data-virtual-list-item-key^="conv_big:"]');
            if (drawn) requestAnimationFrame(() => resolve(performance.now() - t0));
            else requestAnimationFrame(seen);
          };
          (document.querySelector('[data-conversation-id="conv_big"]') as HTMLElement).click();
          requestAnimationFrame(seen);
        }),
    );
  const readRows = () =>
    page.evaluate(async () => {
      const invoke = window.__kelvroInvoke;
      if (!invoke) throw new Error("no invoke");
      const t0 = performance.now();
      await invoke("plugin:sql|select", {
        db: "sqlite:kelvro.db",
        query: "SELECT * FROM messages WHERE conversation_id = ? ORDER BY position",
        values: ["conv_big"],
        format: "arrays",
      });
      return performance.now() - t0;
    });

  const open: number[] = [];
  const read: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    await toSmall();
    if (r % 2 === 1) {
      read.push(await readRows());
      await settle(page);
    }
    open.push(await openBig());
    await settle(page);
    if (r % 2 === 0) read.push(await readRows());
  }
  const o = median(open);
  const q = median(read);
  console.log(`open ${MESSAGES} messages: median ${o.toFixed(0)} ms (${open.map((v) => v.toFixed(0)).join(", ")})`);
  console.log(`read the rows alone: median ${q.toFixed(0)} ms (${read.map((v) => v.toFixed(0)).join(", ")})`);
  console.log(`ratio open / read: ${(o / q).toFixed(1)}`);
  const calls = await page.evaluate(() => window.__benchHostCalls?.());
  console.log(`the page's calls to the host: ${calls?.made ?? 0} made, ${calls?.open ?? 0} unanswered`);

  if (process.env.KELVRO_BENCH_TRACE) {
    const cdp = await page.context().newCDPSession(page);
    const stopTrace = await startTrace(cdp);
    // Started before the switch away, so that the profiler's own start is not in the open.
    await toSmall();
    const traced = await openBig();
    await settle(page);
    const events = await stopTrace();
    writeFileSync(join(ARTIFACTS_DIR, "chat_open_trace.json"), JSON.stringify({ traceEvents: events }));
    console.log(`traced open: ${traced.toFixed(0)} ms`);
    for (const task of longTasks(events, 10).slice(0, 25)) console.log(`[chat-open-bench] ${task}`);
  }
});
