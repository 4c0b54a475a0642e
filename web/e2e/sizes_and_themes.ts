// Screenshots of what the page shows now at the two window sizes people use (1280×800 and
// 960×600), light and dark; the page is left as it was.
import type { Page } from "@playwright/test";

const SIZES = [
  { width: 1280, height: 800 },
  { width: 960, height: 600 },
] as const;

/** Takes "<name>-<width>-<light|dark>" with `shot` for each size and theme. */
export async function shotsInSizesAndThemes(page: Page, shot: (name: string) => Promise<string>, name: string): Promise<void> {
  const before = page.viewportSize();
  const wasDark = await page.evaluate(() => document.documentElement.classList.contains("dark"));
  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const dark of [false, true]) {
      await page.evaluate((on) => document.documentElement.classList.toggle("dark", on), dark);
      // Colour transitions settle first.
      await page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition)));
      await shot(`${name}-${size.width}-${dark ? "dark" : "light"}`);
    }
  }
  await page.evaluate((on) => document.documentElement.classList.toggle("dark", on), wasDark);
  if (before) await page.setViewportSize(before);
}
