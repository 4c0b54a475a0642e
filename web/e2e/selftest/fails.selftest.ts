// Fails on purpose once the page is open; run only by harness.spec.ts.
import { expect, test } from "../fixtures";

test("a check that fails", async ({ app, page }) => {
  await expect(page.locator("#root")).toContainText("云雀阁AI");
  expect(app.problems, "the deliberate failure").toEqual(["something that did not happen"]);
});
