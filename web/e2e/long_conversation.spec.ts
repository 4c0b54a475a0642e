// What a long conversation looks like at the window sizes users have, light and dark: one
// scroll bar at the right edge, one focus frame around the composer, the header's figures
// spaced apart, and a tool's long one-line output wrapped inside the list.
import type { Page } from "@playwright/test";
import { composer, say, turnEnded } from "./chat_helpers";
import { expect, test, type SignedInApp } from "./fixtures";

const STREAM = "/api/aiproxy/stream";
const PAIRS = 40;
const LONG_LINE = Array.from({ length: 300 }, (_, i) => `chunk${String(i).padStart(4, "0")}`).join("");

/** A stored conversation of many questions and answers, with a failed call whose output is one long line. */
async function seedLongConversation(app: SignedInApp): Promise<void> {
  const now = Date.now();
  await app.call("plugin:sql|load", { db: "sqlite:kelvro.db" });
  const run = (query: string, values: unknown[]) => app.call("plugin:sql|execute", { db: "sqlite:kelvro.db", query, values });
  await run("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('conv_long', '长对话', ?, ?)", [now, now]);
  const insert =
    "INSERT INTO messages (id, conversation_id, position, role, content, tool_calls_json, tool_call_id, created_at) VALUES (?, 'conv_long', ?, ?, ?, ?, ?, ?)";
  let position = 0;
  for (let i = 0; i < PAIRS; i++) {
    await run(insert, [`u${i}`, position++, "user", `第 ${i + 1} 个问题`, null, null, now]);
    await run(insert, [`a${i}`, position++, "assistant", `第 ${i + 1} 个回答。`.repeat(6), null, null, now]);
  }
  const calls = JSON.stringify([{ id: "call_long", name: "write_file", argumentsJson: JSON.stringify({ path: "one-line.log", content: "x" }) }]);
  await run(insert, ["u_tool", position++, "user", "看一下日志", null, null, now]);
  await run(insert, ["a_tool", position++, "assistant", "我来看。", calls, null, now]);
  await run(insert, ["t_tool", position++, "tool", `${LONG_LINE}\nexit code 3`, '{"isError":true}', "call_long", now]);
  await run(insert, ["a_end", position, "assistant", "日志只有一行。", null, null, now]);
}

/** Widths of the scroll bars drawn in the chat panel's right 60 px, as the elements that draw them report. */
function scrollBarsAtRightEdge(page: Page) {
  return page.evaluate(() => {
    const panel = document.querySelector('[data-testid="message-scroll"]')!.parentElement!.getBoundingClientRect();
    const bars: { testid: string; width: number }[] = [];
    for (const el of document.querySelectorAll<HTMLElement>("*")) {
      const r = el.getBoundingClientRect();
      const bar = el.offsetWidth - el.clientWidth - (parseFloat(getComputedStyle(el).borderLeftWidth) + parseFloat(getComputedStyle(el).borderRightWidth));
      const scrolls = el.scrollHeight > el.clientHeight && /auto|scroll/.test(getComputedStyle(el).overflowY);
      if (scrolls && bar > 0 && r.right > panel.right - 60 && r.right <= panel.right + 1 && r.top < panel.bottom && r.bottom > panel.top) {
        bars.push({ testid: el.getAttribute("data-testid") ?? el.getAttribute("aria-label") ?? el.tagName, width: bar });
      }
    }
    return bars;
  });
}

for (const size of [
  { width: 1280, height: 800 },
  { width: 960, height: 600 },
]) {
  for (const scheme of ["light", "dark"] as const) {
    test(`a long conversation at ${size.width}×${size.height}, ${scheme}: one scroll bar, one focus frame, spaced figures, wrapped output`, async ({
      signedIn: app,
      phone,
      script,
      shot,
    }) => {
      const { page } = app;
      await page.setViewportSize(size);
      await page.emulateMedia({ colorScheme: scheme });
      await seedLongConversation(app);
      await app.reload();
      await page.getByTestId("app-sidebar").getByText("长对话", { exact: true }).click();
      const list = page.getByTestId("message-scroll");
      await expect(list.getByText("日志只有一行。")).toBeVisible({ timeout: 30_000 });
      const strip = page.getByRole("navigation", { name: "消息跳转" });
      await expect(strip).toBeVisible();
      // The strip holds more markers than it shows.
      expect(await strip.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);

      // The list's scroll bar is the only one at the panel's right edge. The strip draws none of
      // its own at rest (its style says so for the window's engine; this browser draws none for
      // so narrow a box either way), and a thin one while hovered, open as a panel over the list.
      expect(await scrollBarsAtRightEdge(page)).toEqual([{ testid: "message-scroll", width: expect.any(Number) }]);
      const stripBar = () => strip.evaluate((el) => getComputedStyle(el).scrollbarWidth);
      expect(await stripBar()).toBe("none");
      await strip.hover();
      await expect.poll(stripBar).toBe("thin");
      await shot(`long-conversation-${size.width}-${scheme}-strip`);
      await page.mouse.move(10, size.height / 2);
      await expect.poll(stripBar).toBe("none");

      // The failed call's output: one long line, wrapped inside the list.
      await list.getByTestId("tool-call").getByRole("button").click();
      const output = list.locator("pre").filter({ hasText: "chunk0000" });
      await expect(output).toBeVisible();
      expect(await output.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
      expect(await list.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
      expect((await output.boundingBox())!.height).toBeGreaterThan(60);
      await shot(`long-conversation-${size.width}-${scheme}-output`);

      // The focused composer: the field's own ring, the one every control draws, and no second
      // frame around it (the composer's border stays as it is).
      const field = composer(page);
      const frame = page.getByTestId("chat-input");
      const frameColour = () => frame.evaluate((el) => getComputedStyle(el).borderTopColor);
      const resting = await frameColour();
      await field.click();
      await expect(field).toBeFocused();
      expect(await field.evaluate((el) => `${getComputedStyle(el).outlineStyle} ${getComputedStyle(el).outlineWidth}`)).toBe("solid 2px");
      expect(await frameColour()).toBe(resting);
      await shot(`long-conversation-${size.width}-${scheme}-focused`);

      // The header's figures after an answer, and after a failure (no time to the first text).
      await script({ path: STREAM, kind: "main", phone, steps: [{ text: "好的,看完了。" }, { usage: { inputTokens: 6192, outputTokens: 87 } }, { stop: "stop" }] });
      await say(page, "再看一遍");
      await turnEnded(page);
      const stats = page.getByTestId("turn-stats");
      await expect(stats).toHaveText(/^TTFT \d+ms · \d+ms · \d+ cps · 6192 ↑ \/ 87 ↓$/, { timeout: 30_000 });
      await shot(`long-conversation-${size.width}-${scheme}-figures`);
      await script({ path: STREAM, kind: "main", phone, steps: [{ error: { code: "overloaded", message: "服务繁忙" } }] });
      await say(page, "还有吗");
      await turnEnded(page);
      await expect(page.getByRole("alert").filter({ hasText: "服务繁忙" })).toBeVisible({ timeout: 30_000 });
      await expect(stats).toHaveText(/^\d+ms$/);
    });
  }
}
