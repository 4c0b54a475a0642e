// Opening a conversation of 2,000 stored messages in the chat page (rows, rebuild,
// first drawn frame) against reading the same rows alone, in one run. Prints the
// times; asserts nothing about them.
//
//   cd web && npx playwright test --config e2e/bench/playwright.bench.config.ts
import { expect, test } from "../fixtures";

const MESSAGES = 2_000;
const RUNS = 5;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? 0;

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
  await app.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  const rowOf = (id: string) => page.getByTestId("app-sidebar").locator(`[data-conversation-id="${id}"]`);
  await rowOf("conv_small").click();

  const open: number[] = [];
  const read: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    await rowOf("conv_small").click();
    await expect(page.getByText("开始一段对话。")).toBeVisible();
    open.push(
      await page.evaluate(
        () =>
          new Promise<number>((resolve) => {
            const t0 = performance.now();
            const seen = () => {
              const drawn = document.querySelector('[data-virtual-list-item-key^="conv_big:"]');
              if (drawn) requestAnimationFrame(() => resolve(performance.now() - t0));
              else requestAnimationFrame(seen);
            };
            (document.querySelector('[data-conversation-id="conv_big"]') as HTMLElement).click();
            requestAnimationFrame(seen);
          }),
      ),
    );
    read.push(
      await page.evaluate(async () => {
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
      }),
    );
  }
  const o = median(open);
  const q = median(read);
  console.log(`open ${MESSAGES} messages: median ${o.toFixed(0)} ms (${open.map((v) => v.toFixed(0)).join(", ")})`);
  console.log(`read the rows alone: median ${q.toFixed(0)} ms (${read.map((v) => v.toFixed(0)).join(", ")})`);
  console.log(`ratio open / read: ${(o / q).toFixed(1)}`);
});
