// A new user's welcome and guided tour, and the reset from the personal settings.
import type { Page } from "@playwright/test";
import { expect, test } from "./fixtures";

test.use({ onboarded: false });

const card = (page: Page) => page.getByTestId("tour-card");

async function cardBox(page: Page) {
  const box = await card(page).boundingBox();
  if (!box) throw new Error("no tour card");
  return box;
}

test("the welcome leads into the three-step tour, which points at its targets and follows a resize", async ({ signedIn: { page }, shot }) => {
  const welcome = page.getByTestId("onboarding-welcome");
  await expect(welcome.getByRole("heading", { name: "欢迎使用云雀阁AI" })).toBeVisible();
  await expect(welcome.getByText("Plugin Marketplace")).toBeVisible();
  // Neither Escape nor a click beside the panel closes it.
  await page.keyboard.press("Escape");
  await page.mouse.click(5, 400);
  await expect(welcome).toBeVisible();
  await shot("onboarding-welcome");

  await welcome.getByRole("button", { name: "开始体验" }).click();
  await expect(welcome).toBeHidden();
  await expect(card(page)).toContainText("1 / 3");
  await expect(card(page)).toContainText("+ 新任务");
  // The card stands to the right of the new-conversation button, the highlight over it
  // (once its move into place, a short transition, has ended).
  const target = await page.locator('[data-tour="sidebar-new-task"]').boundingBox();
  const highlightOffset = async () => {
    const highlight = await page.getByTestId("tour-highlight").boundingBox();
    return highlight && target ? Math.round(highlight.x - target.x) : null;
  };
  await expect.poll(highlightOffset, { timeout: 10_000 }).toBe(-6);
  await expect.poll(async () => Math.round((await cardBox(page)).x - (target!.x + target!.width + 12)), { timeout: 10_000 }).toBe(0);
  await shot("onboarding-tour-step1");

  await card(page).getByRole("button", { name: "下一步" }).click();
  await expect(card(page)).toContainText("2 / 3");
  await expect(card(page)).toContainText("输入区");
  // No conversation is open: the new-conversation page's input area is the one lit up.
  await expect(page.locator('[data-tour="chat-input"]')).toHaveCount(1);
  await expect(page.getByTestId("tour-highlight")).toBeVisible();
  await expect(page.getByTestId("tour-dim")).toHaveCount(0);

  await card(page).getByRole("button", { name: "下一步" }).click();
  await expect(card(page)).toContainText("3 / 3");
  const before = await cardBox(page);
  await page.setViewportSize({ width: 1000, height: 600 });
  // The settings entry sits at the bottom of the sidebar: a lower window moves it, and the card with it.
  await expect.poll(async () => (await cardBox(page)).y).toBeLessThan(before.y);
  await shot("onboarding-tour-step3");

  await card(page).getByRole("button", { name: "完成" }).click();
  await expect(page.getByTestId("onboarding-tour")).toBeHidden();
  await page.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  await expect(page.getByTestId("onboarding-welcome")).toBeHidden();
  await expect(page.getByTestId("onboarding-tour")).toBeHidden();
});

test("closing the window mid-tour shows neither the welcome nor the tour at the next start", async ({ signedIn: { page } }) => {
  await page.getByTestId("onboarding-welcome").getByRole("button", { name: "开始体验" }).click();
  await expect(card(page)).toContainText("1 / 3");
  await page.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  await expect(page.getByTestId("onboarding-welcome")).toBeHidden();
  await expect(page.getByTestId("onboarding-tour")).toBeHidden();
});

test("重看引导 shows the welcome at once over the settings page", async ({ signedIn: { page } }) => {
  await page.getByTestId("onboarding-welcome").getByRole("button", { name: "跳过引导" }).click();
  await page.getByRole("button", { name: "设置" }).last().click();
  await page.getByRole("button", { name: "重看引导" }).click();
  await expect(page.getByTestId("onboarding-welcome")).toBeVisible();
  await expect(page.locator('main[data-view="settings"]')).toBeVisible();
});

test("with a local storage that refuses the flags the welcome closes now and shows again after a reload", async ({ page, signedIn }) => {
  await page.addInitScript(() => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key: string, value: string) {
      if (key.startsWith("kelvro.onboarding.")) throw new DOMException("quota", "QuotaExceededError");
      setItem.call(this, key, value);
    };
  });
  await signedIn.reload();
  await page.getByTestId("onboarding-welcome").getByRole("button", { name: "跳过引导" }).click();
  await expect(page.getByTestId("onboarding-welcome")).toBeHidden();
  await page.reload();
  await expect(page.getByTestId("onboarding-welcome")).toBeVisible();
});
