// Signing in against the stand-in backend, the runtime gate, signing out, and what the
// page does when its tokens expire or are revoked.
import type { Page } from "@playwright/test";
import { SMS_CODE } from "../test/host_processes";
import { expect, test } from "./fixtures";

/** Signs in on the login page the way a user does. */
async function signInOnPage(page: Page, phone: string): Promise<void> {
  await page.getByPlaceholder("11 位手机号").fill(phone);
  await page.getByRole("button", { name: "发送验证码" }).click();
  await expect(page.getByText("验证码已发送")).toBeVisible();
  await page.getByPlaceholder("6 位验证码").fill(SMS_CODE);
  await page.getByRole("button", { name: "登录 / 注册" }).click();
}

test("the stand-in backend is ready for the run", async ({ backend }) => {
  const health = await backend.call<{ origin: string; port: number }>("GET", "/health");
  expect(health).toMatchObject({ origin: "http://127.0.0.1:5212", port: 5212 });
});

test("signed out: the minimal title bar with the window buttons above the login page", async ({ app, page, shot }) => {
  await expect(page.getByPlaceholder("11 位手机号")).toBeVisible();
  const bar = page.getByTestId("title-bar");
  await expect(bar).toHaveAttribute("data-minimal", "true");
  await expect(page.getByTestId("sidebar-toggle")).toHaveCount(0);
  // The buttons follow the platform, which the bar asks the host for.
  for (const control of ["minimize", "maximize", "close"]) {
    await expect(bar.locator(`[data-window-control="${control}"]`)).toBeVisible();
  }
  await shot("login-page");
  expect(app.problems).toEqual([]);
});

test("signing in without a runtime shows only the runtime page; with a runtime the main layout", async ({
  app,
  page,
  phone,
  shot,
}) => {
  await signInOnPage(page, phone);
  await expect(page.getByTestId("runtime-download-page")).toBeVisible();
  await expect(page.getByTestId("main-layout")).toHaveCount(0);

  app.host.installRuntime();
  await app.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  await expect(page.getByTestId("title-bar")).toHaveAttribute("data-minimal", "false");
  await expect(page.getByTestId("app-sidebar")).toBeVisible();
  await expect(page.locator('main[data-view="chat"]')).toBeVisible();
  await shot("main-layout");
});

test("signing out from the settings returns to the login page, and signing in again mounts the main layout", async ({
  signedIn,
  page,
}) => {
  await page.getByRole("button", { name: "设置" }).last().click();
  await expect(page.locator('main[data-view="settings"]')).toBeVisible();
  await page.getByRole("button", { name: "退出", exact: true }).click();
  await expect(page.getByText("确认退出登录?")).toBeVisible();
  await page.getByRole("dialog").getByRole("button", { name: "退出", exact: true }).click();
  await expect(page.getByPlaceholder("11 位手机号")).toBeVisible();
  await expect(page.getByTestId("title-bar")).toHaveAttribute("data-minimal", "true");

  await signInOnPage(page, signedIn.phone);
  await expect(page.getByTestId("main-layout")).toBeVisible();
  await expect(page.getByTestId("app-sidebar")).toBeVisible();
});

test("an expired access token is renewed silently; a revoked refresh token leads to the login page with its reason", async ({
  signedIn,
  backend,
  page,
}) => {
  const { phone } = signedIn;
  // The signed-in page keeps asking the backend on its own: after the expiry one of its requests
  // renews the tokens, and a reload in the middle of that renewal leaves the new page a refresh
  // token the backend has already replaced. The page is gone while the access token expires.
  await page.goto("about:blank");
  expect((await backend.expireAccess({ phone })).expired).toBeGreaterThan(0);
  await signedIn.open();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  const refreshed = await backend.requests({ path: "/api/auth/refresh", phone });
  expect(refreshed.map((r) => r.status)).toContain(200);

  // Likewise, one of its requests between the expiry and the revocation would renew the session,
  // or sign out before the reload and leave the reloaded page nothing to explain.
  await page.goto("about:blank");
  await backend.expireAccess({ phone });
  expect((await backend.revokeRefresh({ phone })).revoked).toBeGreaterThan(0);
  await signedIn.open();
  await expect(page.getByPlaceholder("11 位手机号")).toBeVisible();
  // The client signs out first ("登录已过期,请重新登录"); the boot check then reports the
  // refused request's own message, which is what the page shows.
  await expect(page.getByRole("status").filter({ hasText: "未登录或登录已过期" })).toBeVisible();
});
