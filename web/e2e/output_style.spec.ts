// The output-style section of the settings page.
import { expect, test } from "./fixtures";

test("the output-style section shows the built-in style active", async ({ signedIn: { page }, shot }) => {
  await page.getByRole("button", { name: "设置" }).last().click();
  const section = page.locator('[data-settings-section="outputStyle"]');
  await expect(section.getByText("切换 assistant 的 prompt 段。装含 outputStyles 的 plugin 后会出现在列表里。")).toBeVisible();

  const builtin = section.getByRole("button", { name: /^default/ });
  await expect(section.getByRole("button")).toHaveCount(1);
  await expect(builtin).toHaveAttribute("aria-pressed", "true");
  await expect(builtin.getByText("激活")).toBeVisible();
  await expect(builtin.getByText("YQ 默认输出风格 — 信息密度高、不啰嗦。")).toBeVisible();

  // The dot is filled in the accent colour, the colour of the active button's border.
  const looks = await builtin.evaluate((el) => {
    const dot = el.querySelector('[data-testid="output-style-dot"]')!;
    const page = getComputedStyle(document.body).backgroundColor;
    return { dot: getComputedStyle(dot).backgroundColor, border: getComputedStyle(el).borderTopColor, background: getComputedStyle(el).backgroundColor, page };
  });
  expect(looks.dot).toBe(looks.border);
  expect(looks.background).not.toBe(looks.page);

  // Choosing the active style again changes nothing.
  await builtin.click();
  await expect(builtin).toHaveAttribute("aria-pressed", "true");
  expect(await page.evaluate(() => localStorage.getItem("kelvro.outputStyle.active.v1"))).toBeNull();

  await section.scrollIntoViewIfNeeded();
  await shot("settings-output-style");

  await page.getByRole("button", { name: "深色", exact: true }).click();
  await expect(builtin).toHaveAttribute("aria-pressed", "true");
  await section.scrollIntoViewIfNeeded();
  await shot("settings-output-style-dark");
});
