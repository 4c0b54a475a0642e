// What a user meets on the screens themselves: menus and dialogs from the keyboard, toasts
// that leave the controls free, the tour's card inside the window, the focus where the next
// keystroke belongs.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "@playwright/test";
import { composer, newConversation, say, turnEnded } from "./chat_helpers";
import type { Script } from "../test/control_client";
import { expect, test } from "./fixtures";

const LONG = { timeout: 30_000 };

async function box(locator: Locator) {
  const b = await locator.boundingBox();
  if (!b) throw new Error("not on screen");
  return b;
}

function overlaps(a: { x: number; y: number; width: number; height: number }, b: { x: number; y: number; width: number; height: number }) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

/** A conversation with one answered message, so that the sidebar has a row. */
async function oneConversation(page: Page, phone: string, script: (s: Script[]) => Promise<unknown>) {
  await script([{ path: "/api/aiproxy/stream", kind: "main", phone, steps: [{ text: "好的。" }, { stop: "stop" }, { end: true }] }]);
  await newConversation(page);
  await say(page, "你好");
  await turnEnded(page);
  await expect(page.getByTestId("app-sidebar").locator("[data-conversation-id]")).toHaveCount(1, LONG);
}

test("a conversation's menu and the dialogs it opens work from the keyboard, the page behind a dialog out of reach", async ({ signedIn: { page }, phone, script, shot }) => {
  await oneConversation(page, phone, script);
  const row = page.getByTestId("app-sidebar").locator("[data-conversation-id]").first();
  const actions = row.getByRole("button", { name: "操作" });
  await actions.focus();
  await page.keyboard.press("Enter");
  const menu = page.getByTestId("context-menu");
  await expect(menu).toBeVisible();
  await expect(menu.getByRole("menuitem").first()).toBeFocused();
  await page.keyboard.press("ArrowDown");
  await expect(menu.getByRole("menuitem").nth(1)).toBeFocused();
  await page.keyboard.press("ArrowUp");
  await expect(menu.getByRole("menuitem", { name: "重命名" })).toBeFocused();
  await shot("screens-menu-keyboard");
  // Tab does not wander off to the rows behind: the menu closes and its button has the focus.
  await page.keyboard.press("Tab");
  await expect(menu).toBeHidden();
  await expect(actions).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(menu).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(menu).toBeHidden();
  await expect(actions).toBeFocused();

  // 重命名 opens a dialog; behind it the page is inert; closing it gives the focus back.
  await page.keyboard.press("Enter");
  await expect(menu.getByRole("menuitem", { name: "重命名" })).toBeFocused();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog");
  await expect(dialog).toBeVisible();
  expect(await page.locator("#root").getAttribute("inert")).toBe("");
  // The page's controls can take no focus: the browser has taken them out of reach.
  const reachable = await page.getByRole("button", { name: "新对话" }).first().evaluate((el) => {
    (el as HTMLElement).focus();
    return document.activeElement === el;
  });
  expect(reachable).toBe(false);
  await shot("screens-dialog-inert");
  await page.keyboard.press("Escape");
  await expect(dialog).toBeHidden();
  await expect(actions).toBeFocused();
  expect(await page.locator("#root").getAttribute("inert")).toBeNull();
});

test("a toast covers neither the send button nor the permission-mode button", async ({ signedIn: { page }, phone, script, shot }) => {
  await oneConversation(page, phone, script);
  const row = page.getByTestId("app-sidebar").locator("[data-conversation-id]").first();
  await row.click({ button: "right" });
  // The toast closes itself after a few seconds; the page's clock stands still from here on, so
  // however slow the machine, it is still there when the test reaches its close button.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1_000);
  await page.getByRole("menuitem", { name: "复制 ID" }).click();
  const toast = page.getByTestId("toast-viewport").locator("[data-toast-id]").first();
  await expect(toast).toBeVisible();
  const send = await box(page.getByRole("button", { name: "发送 (Enter)" }));
  const mode = await box(page.getByTitle(/^权限模式：/));
  const area = await box(page.locator('[data-tour="chat-input"]'));
  const at = await box(toast);
  await shot("screens-toast-clear");
  expect(overlaps(at, send), "over the send button").toBe(false);
  expect(overlaps(at, mode), "over the permission-mode button").toBe(false);
  expect(at.y + at.height, "above the composer").toBeLessThanOrEqual(area.y);
  expect(at.x + at.width).toBeLessThanOrEqual(1280);
  // It stays usable over a dialog.
  await page.keyboard.press("Control+/");
  await expect(page.getByRole("dialog")).toBeVisible();
  await toast.getByRole("button", { name: "关闭" }).click();
  await expect(toast).toBeHidden();
});

test("Ctrl+N puts the focus into the new conversation's composer", async ({ signedIn: { page } }) => {
  await page.getByRole("button", { name: "设置" }).last().click();
  await expect(page.locator('main[data-view="settings"]')).toBeVisible();
  await page.keyboard.press("Control+n");
  await expect(composer(page)).toBeVisible();
  await expect(composer(page)).toBeFocused();
});

test("with the cursor in the composer, Ctrl+/ shows the shortcut help and Ctrl+N opens a new conversation; the page is Chinese", async ({
  signedIn: { page },
  phone,
  script,
  shot,
}) => {
  await expect(page.locator("html")).toHaveAttribute("lang", "zh-CN");
  await oneConversation(page, phone, script);
  const current = page.getByTestId("app-sidebar").locator('[data-conversation-id][aria-current="true"]');
  await expect(current).toHaveCount(1);
  const field = composer(page);
  await field.click();
  await page.keyboard.type("写一半");
  await page.keyboard.press("Control+/");
  const help = page.getByRole("dialog");
  await expect(help.getByText("所有支持的全局快捷键", { exact: false })).toBeVisible();
  await shot("screens-shortcut-help-from-composer");
  await page.keyboard.press("Escape");
  await expect(help).toHaveCount(0);
  await expect(field).toBeFocused();
  await expect(field).toHaveText("写一半");

  await page.keyboard.press("Control+n");
  // The new-conversation page: its folder chooser, no conversation chosen, the focus in its composer.
  await expect(page.getByRole("button", { name: /^工作目录/ })).toBeVisible();
  await expect(current).toHaveCount(0);
  await expect(composer(page)).toBeFocused();
  await shot("screens-new-conversation-from-composer");
});

test("after 发送验证码 the code field has the focus", async ({ app, page, phone }) => {
  await page.getByPlaceholder("11 位手机号").fill(phone);
  await page.getByRole("button", { name: "发送验证码" }).click();
  await expect(page.getByText("验证码已发送")).toBeVisible(LONG);
  await expect(page.getByPlaceholder("6 位验证码")).toBeFocused();
  expect(app.problems).toEqual([]);
});

test.describe("the tour in a 1280×800 window", () => {
  test.use({ onboarded: false });

  test("each card stands inside the window and beside, not over, what it points at", async ({ signedIn: { page }, shot }) => {
    const card = page.getByTestId("tour-card");
    await page.getByTestId("onboarding-welcome").getByRole("button", { name: "开始体验" }).click();
    await expect(card).toContainText("1 / 3");
    await card.getByRole("button", { name: "下一步" }).click();
    await expect(card).toContainText("2 / 3");
    // No conversation is open: the new-conversation page's composer is the target, lit up,
    // with the card above it, covering none of it.
    const area = page.locator('[data-tour="chat-input"]');
    await expect(area).toHaveCount(1);
    await expect(area.getByRole("textbox", { name: "消息" })).toBeVisible();
    const highlight = page.getByTestId("tour-highlight");
    await expect(highlight).toBeVisible();
    await expect(page.getByTestId("tour-dim")).toHaveCount(0);
    await expect
      .poll(async () => {
        const [c, a, h] = [await box(card), await box(area), await box(highlight)];
        const lit = Math.abs(h.x + 6 - a.x) < 1 && Math.abs(h.y + 6 - a.y) < 1 && Math.abs(h.width - 12 - a.width) < 1;
        return lit && !overlaps(c, a) && c.y >= 12 && c.y + c.height <= a.y;
      }, LONG)
      .toBe(true);
    await shot("screens-tour-step2-new-page");
    await card.getByRole("button", { name: "下一步" }).click();
    await expect(card).toContainText("3 / 3");
    await expect
      .poll(async () => {
        const b = await box(card);
        return b.y >= 12 && b.y + b.height <= 800 - 12;
      })
      .toBe(true);
    const done = await box(card.getByRole("button", { name: "完成" }));
    expect(done.y + done.height).toBeLessThanOrEqual(800);
    await shot("screens-tour-step3");
  });

  test("with a conversation open the second card stands above its composer without covering it", async ({ signedIn: { page }, phone, script, shot }) => {
    await page.getByTestId("onboarding-welcome").getByRole("button", { name: "跳过引导" }).click();
    await oneConversation(page, phone, script);
    // With both flags cleared (as the personal settings' reset does) the next start shows the
    // welcome again, over the conversation that opens.
    await page.evaluate(() => {
      localStorage.removeItem("kelvro.onboarding.tour.v1");
      localStorage.removeItem("kelvro.onboarding.welcome.v1");
    });
    await page.reload();
    await expect(composer(page)).toBeVisible(LONG);
    await page.getByTestId("onboarding-welcome").getByRole("button", { name: "开始体验" }).click();
    const card = page.getByTestId("tour-card");
    await card.getByRole("button", { name: "下一步" }).click();
    await expect(card).toContainText("2 / 3");
    const area = page.locator('[data-tour="chat-input"]');
    await expect(area).toHaveCount(1);
    await expect
      .poll(async () => {
        const c = await box(card);
        const a = await box(area);
        return c.y >= 12 && c.y + c.height <= a.y;
      }, LONG)
      .toBe(true);
    await shot("screens-tour-step2-composer");
  });
});

test("a plugin placed by hand with unusable option declarations: not running, 信任 at hand, its options dialog draws", async ({
  signedIn: app,
  host,
  shot,
}) => {
  const { page } = app;
  const folder = join(host.home, "Documents", "kelvro", "plugins", "hand-odd");
  mkdirSync(folder, { recursive: true });
  writeFileSync(
    join(folder, "manifest.json"),
    JSON.stringify({
      name: "hand-odd",
      version: "0.1.0",
      description: "手放的插件",
      userConfig: {
        PORT: { label: "端口", required: true, default: 8080 },
        NAME: { label: { zh: "名字" } },
        HOST: { label: "主机", default: "localhost", required: true },
      },
    }),
  );
  await page.getByRole("button", { name: "插件" }).click();
  const view = page.getByTestId("plugin-settings");
  await expect(view).toBeVisible(LONG);
  await view.getByRole("button", { name: "重新加载" }).click();
  const row = page.locator('[data-testid="plugin-row"][data-plugin="hand-odd"]');
  await expect(row).toContainText("未信任", LONG);
  await expect(row.getByTestId("plugin-status")).toHaveText("未运行");
  await expect(row.getByRole("checkbox")).not.toBeChecked();
  await expect(row.getByTestId("plugin-warnings")).toHaveAttribute("title", /忽略配置项 PORT: default 不是文本/);
  await shot("screens-plugin-untrusted");

  await row.getByRole("button", { name: "编辑 plugin 配置" }).click();
  const dialog = page.getByRole("dialog");
  await expect(dialog.getByText("hand-odd 配置")).toBeVisible();
  await expect(dialog.getByRole("textbox")).toHaveCount(1);
  await expect(dialog.getByLabel("主机")).toHaveValue("localhost");
  await shot("screens-plugin-options");
  await dialog.getByRole("button", { name: "关闭" }).last().click();

  await row.getByRole("button", { name: "信任", exact: true }).click();
  await page.getByRole("dialog").getByRole("button", { name: "信任并启用" }).click();
  await expect(row.getByTestId("plugin-status")).toHaveText("已启用");
  await expect(row.getByRole("checkbox")).toBeChecked();
  expect(app.problems).toEqual([]);
});
