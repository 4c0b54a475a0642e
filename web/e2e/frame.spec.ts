// The application frame once signed in: the command palette, the theme, the sidebar's
// resize strip and the context-menu rule.
import { expect, test } from "./fixtures";

test("Ctrl+K opens the palette and Enter runs the chosen command; Escape closes it", async ({ signedIn: { page }, shot }) => {
  const palette = page.getByTestId("command-palette");
  await page.keyboard.press("Control+k");
  await expect(palette).toBeVisible();
  await page.keyboard.type("设置");
  await expect(palette.locator('[data-palette-item][aria-selected="true"]')).toHaveAttribute("data-palette-item", "view:settings");
  await shot("command-palette");
  await page.keyboard.press("Enter");
  await expect(page.locator('main[data-view="settings"]')).toBeVisible();
  await expect(palette).toHaveCount(0);

  await page.keyboard.press("Control+Shift+K");
  await expect(palette).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(palette).toHaveCount(0);
});

test("the palette's theme command turns the page dark and back", async ({ signedIn: { page }, shot }) => {
  const palette = page.getByTestId("command-palette");
  const root = page.locator("html");
  for (const [title, dark] of [
    ["切到深色主题", true],
    ["切到浅色主题", false],
  ] as const) {
    await page.keyboard.press("Control+k");
    await expect(palette).toBeVisible();
    await page.keyboard.type("主题");
    await expect(palette.getByText(title)).toBeVisible();
    await page.keyboard.press("Enter");
    await expect(palette).toHaveCount(0);
    if (dark) {
      await expect(root).toHaveClass(/(^|\s)dark(\s|$)/);
      // Colour transitions of the buttons settle first.
      await page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition)));
      await shot("main-layout-dark");
    } else {
      await expect(root).not.toHaveClass(/(^|\s)dark(\s|$)/);
    }
  }
});

test("the sidebar strip clamps the width to 220..480 and the width survives a reload", async ({ signedIn, page }) => {
  const handle = page.getByTestId("sidebar-resize-handle");
  const sidebar = page.getByTestId("app-sidebar");
  const drag = async (toX: number) => {
    const box = await handle.boundingBox();
    if (!box) throw new Error("the resize strip has no box");
    await page.mouse.move(box.x + box.width / 2, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(toX, box.y + 220, { steps: 5 });
    await page.mouse.up();
    return (await sidebar.boundingBox())?.width;
  };
  expect(await drag(5), "dragging far left stops at 220").toBe(220);
  expect(await drag(1200), "dragging far right stops at 480").toBe(480);
  expect(await page.evaluate(() => document.body.style.cursor), "the page keeps the drag cursor").toBe("");

  await signedIn.reload();
  await expect(sidebar).toBeVisible();
  expect((await sidebar.boundingBox())?.width, "the width was not kept").toBe(480);
  await page.keyboard.press("Control+b");
  await expect(sidebar).toHaveCount(0);
  await page.keyboard.press("Control+b");
  await expect(sidebar).toBeVisible();
});

test("the context menu is suppressed outside text fields only", async ({ signedIn: { page } }) => {
  await page.getByRole("button", { name: "设置" }).last().click();
  await expect(page.locator('main[data-view="settings"]')).toBeVisible();
  const prevented = await page.evaluate(() => {
    const fire = (el: Element) => {
      const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 });
      el.dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    const input = document.createElement("input");
    const editable = document.createElement("div");
    editable.setAttribute("contenteditable", "true");
    const inner = document.createElement("span");
    editable.append(inner);
    document.querySelector("main")?.append(input, editable);
    const result = {
      sidebar: fire(document.querySelector('[data-testid="app-sidebar"]')!),
      title: fire(document.querySelector('[data-testid="title-bar"]')!),
      input: fire(input),
      editable: fire(inner),
    };
    input.remove();
    editable.remove();
    return result;
  });
  expect(prevented).toEqual({ sidebar: true, title: true, input: false, editable: false });
});
