// Sign-in while the backend is away, sending codes too fast, and pasted phone numbers: each
// test that stops the backend has a backend of its own (see backend_away.ts), so the run's
// shared backend keeps serving the other tests.
import type { Page } from "@playwright/test";
import { ACCESS_TOKEN_KEY, REFRESH_TOKEN_KEY, USER_ID_KEY } from "../shell/auth/token_store";
import { SMS_CODE } from "../test/host_processes";
import { behindProxy, PrivateBackend, type PrivateBackendOptions } from "./backend_away";
import { App, expect, test as base, withHost } from "./fixtures";

const OFFLINE = "无法连接服务器，正在重试…";
const NO_CONNECTION = "无法连接服务器，请检查网络后重试";

interface AwayFixtures {
  awayOptions: PrivateBackendOptions;
  away: PrivateBackend;
  /** The app on a host of its own whose backend is `away`. */
  awayApp: App;
}

const test = base.extend<AwayFixtures>({
  awayOptions: [{}, { option: true }],
  away: async ({ awayOptions }, use) => {
    const backend = new PrivateBackend(awayOptions);
    await backend.start();
    try {
      await use(backend);
    } finally {
      await backend.dispose();
    }
  },
  awayApp: async ({ page, away }, use, testInfo) => {
    await withHost(testInfo, (env) => behindProxy(env, away), async (host) => {
      host.installRuntime();
      const app = new App(page, host);
      await app.open();
      await use(app);
    });
  },
});

const phoneField = (page: Page) => page.getByPlaceholder("11 位手机号");
const sendButton = (page: Page) => page.getByRole("button", { name: /发送验证码|s 后重发|发送中/ });

function storedTokens(page: Page): Promise<(string | null)[]> {
  return page.evaluate((keys) => keys.map((k) => localStorage.getItem(k)), [ACCESS_TOKEN_KEY, REFRESH_TOKEN_KEY, USER_ID_KEY]);
}

async function signInOnPage(page: Page, phone: string): Promise<void> {
  await phoneField(page).fill(phone);
  await page.getByRole("button", { name: "发送验证码" }).click();
  await expect(page.getByText("验证码已发送")).toBeVisible();
  await page.getByPlaceholder("6 位验证码").fill(SMS_CODE);
  await page.getByRole("button", { name: "登录 / 注册" }).click();
}

test("a reload while the backend is away keeps the sign-in and comes back by itself", async ({ awayApp, away, page, phone, shot }) => {
  await signInOnPage(page, phone);
  await expect(page.getByTestId("main-layout")).toBeVisible();
  const tokens = await storedTokens(page);
  expect(tokens.every((t) => t)).toBe(true);

  await away.stop();
  await awayApp.reload();
  await expect(page.getByText(OFFLINE)).toBeVisible();
  await expect(page.getByRole("button", { name: "重试" })).toBeVisible();
  expect(await storedTokens(page)).toEqual(tokens);
  await shot("boot-offline");
  // The button asks again at once; still away, still signed in.
  await page.getByRole("button", { name: "重试" }).click();
  await expect(page.getByText(OFFLINE)).toBeVisible();
  expect(await storedTokens(page)).toEqual(tokens);

  await away.start();
  // The check repeats by itself and enters the main layout without a new code.
  await expect(page.getByTestId("main-layout")).toBeVisible({ timeout: 60_000 });
  expect(await storedTokens(page)).toEqual(tokens);
  // The restarted backend (its log starts empty) saw the check, and no new code was asked for.
  const seen = await away.control().requests({});
  expect(seen.some((r) => r.path === "/api/me" && r.status === 200)).toBe(true);
  expect(seen.filter((r) => r.path.startsWith("/api/auth/send-sms") || r.path.startsWith("/api/auth/verify"))).toEqual([]);
});

test("with the backend away, sending a code and signing in fail at once, in Chinese", async ({ awayApp, away, page, phone, shot }) => {
  await expect(phoneField(page)).toBeVisible();
  await away.stop();
  await phoneField(page).fill(phone);
  await page.getByRole("button", { name: "发送验证码" }).click();
  await expect(page.getByRole("status")).toHaveText(NO_CONNECTION);
  await expect(sendButton(page)).toHaveText("发送验证码");
  await shot("send-code-offline");
  await page.getByPlaceholder("6 位验证码").fill(SMS_CODE);
  await page.getByRole("button", { name: "登录 / 注册" }).click();
  await expect(page.getByRole("status")).toHaveText(NO_CONNECTION);
  await expect(page.getByRole("button", { name: "登录 / 注册" })).toBeEnabled();
  expect(awayApp.problems.filter((p) => p.includes("Failed to connect"))).toEqual([]);
});

test.describe("codes sent too fast", () => {
  test.use({ awayOptions: { smsInterval: 60 } });

  test("send, reload, send again: the countdown starts at once from the backend's remaining seconds", async ({
    awayApp,
    away,
    page,
    phone,
    shot,
  }) => {
    await phoneField(page).fill(phone);
    await page.getByRole("button", { name: "发送验证码" }).click();
    await expect(page.getByText("验证码已发送")).toBeVisible();
    await awayApp.reload();

    await phoneField(page).fill(phone);
    await page.getByRole("button", { name: "发送验证码" }).click();
    await expect(sendButton(page)).toHaveText(/^\d+s 后重发$/);
    await shot("send-code-rate-limited");
    const shown = Number((await sendButton(page).textContent())!.replace("s 后重发", ""));
    const sends = await away.control().requests({ path: "/api/auth/send-sms" });
    // The second send reached the backend once (no retries) and was refused with 429.
    expect(sends.map((r) => r.status)).toEqual([200, 429]);
    expect(shown).toBeGreaterThan(0);
    expect(shown).toBeLessThanOrEqual(60);
    await expect(sendButton(page)).toBeDisabled();
  });
});

test("a pasted phone number keeps its 11 digits", async ({ app, page }) => {
  const field = phoneField(page);
  for (const [pasted, kept] of [
    ["+86 138 0013 8000", "13800138000"],
    ["+86-138-0013-8000", "13800138000"],
    ["１３８００１３８０００", "13800138000"],
    ["＋８６ １３８ ００１３ ８０００", "13800138000"],
  ] as const) {
    await field.fill("");
    await field.focus();
    // A paste arrives as one insertion of the whole text.
    await page.keyboard.insertText(pasted);
    await expect(field).toHaveValue(kept);
    await expect(page.getByRole("button", { name: "发送验证码" })).toBeEnabled();
  }
  expect(app.problems).toEqual([]);
});
