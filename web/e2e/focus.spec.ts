// Keyboard focus as a keyboard user meets it: the palette and the dialogs keep Tab inside
// while open and give the focus back on close; every control shows the one themed ring.
// And the face Chinese text is drawn with.
import type { Page } from "@playwright/test";
import { expect, test } from "./fixtures";

/** What has the focus: its test id, aria-label or text, and whether it lies inside `within`. */
function focused(page: Page, within: string) {
  return page.evaluate((selector) => {
    const el = document.activeElement as HTMLElement | null;
    const style = el ? getComputedStyle(el) : null;
    return {
      control: !!el && el !== document.body && el !== document.documentElement,
      inside: !!el?.closest(selector),
      label: el?.getAttribute("aria-label") ?? el?.textContent?.trim() ?? "",
      outline: style ? `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}` : "",
    };
  }, within);
}

/** The theme's ring colour as the page computes it. */
function ringColour(page: Page): Promise<string> {
  return page.evaluate(() => {
    const probe = document.createElement("div");
    probe.style.color = "hsl(var(--ring))";
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  });
}

test("the palette and dialogs keep Tab inside and give the focus back where it was", async ({ signedIn: { page }, shot }) => {
  const search = page.getByTestId("app-sidebar").getByRole("button", { name: "搜索" });
  await search.focus();

  await page.keyboard.press("Control+k");
  const palette = page.getByTestId("command-palette");
  await expect(palette).toBeVisible();
  for (const key of ["Tab", "Tab", "Shift+Tab", "Tab"]) {
    await page.keyboard.press(key);
    expect((await focused(page, '[data-testid="command-palette"]')).inside).toBe(true);
  }
  await page.keyboard.press("Escape");
  await expect(palette).toHaveCount(0);
  await expect(search).toBeFocused();

  // The shortcut help, a dialog of the kit, opened from the keyboard.
  await page.keyboard.press("Control+/");
  const dialog = page.getByRole("dialog");
  await expect(dialog).toBeVisible();
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
    expect((await focused(page, '[role="dialog"]')).inside).toBe(true);
  }
  await shot("dialog-focus");
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);
  await expect(search).toBeFocused();
});

test("every control reached with Tab shows the one themed focus ring, the sidebar's too", async ({ signedIn: { page }, shot }) => {
  const ring = await ringColour(page);
  const expected = `solid 2px ${ring}`;
  await page.getByText("工作目录").first().waitFor();
  await page.locator("body").click({ position: { x: 640, y: 400 } });
  const seen: string[] = [];
  // Enough presses to go round every control of the page twice: the composer may take the
  // focus back once while the new-conversation page settles.
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    const f = await focused(page, '[data-testid="app-sidebar"]');
    if (!f.control) continue; // Tab past the last control reaches the page itself
    const control = `${f.inside ? "sidebar " : ""}${f.label}`;
    seen.push(control);
    // Polled: controls with colour transitions reach the ring's colour after their transition.
    await expect
      .poll(async () => `${control}: ${(await focused(page, '[data-testid="app-sidebar"]')).outline}`)
      .toBe(`${control}: ${expected}`);
    if (f.inside && f.label === "搜索") await shot("sidebar-focus-ring");
  }
  expect(seen.some((k) => k.startsWith("sidebar "))).toBe(true);
});

test("Chinese text is drawn with Noto Sans CJK SC", async ({ app, page }) => {
  const title = page.getByRole("heading", { name: "云雀阁AI" });
  await expect(title).toBeVisible();
  // The faces the browser actually used for the title's glyphs.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "h1" });
  const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
  expect(fonts.map((f) => f.familyName)).toContain("Noto Sans CJK SC");
  expect(fonts.map((f) => f.familyName)).not.toContain("Droid Sans Fallback");
  expect(app.problems).toEqual([]);
});
