// The usage view, buying in "算力 / 套餐" and the quota dialog, against the real host and
// the stand-in backend.
import jsQR from "jsqr";
import { PNG } from "pngjs";
import { expect, test } from "./fixtures";

/** 15 days of history: two language models every day, a search on odd days, an image once. */
function history(): Record<string, unknown>[] {
  const records: Record<string, unknown>[] = [];
  for (let d = 0; d < 15; d++) {
    const scale = 1 + ((d * 7) % 5);
    records.push({
      daysAgo: d,
      source: "llm",
      model: "deepseek-v4-pro",
      inputTokens: 40_000 * scale,
      outputTokens: 8_000 * scale,
      cachedReadTokens: 12_000 * scale,
      cachedWriteTokens: 2_000 * scale,
      tokenCost: 60_000 * scale,
    });
    records.push({ daysAgo: d, source: "llm", model: "deepseek-v4-flash", inputTokens: 9_000 * scale, outputTokens: 3_000, tokenCost: 1_500 * scale });
    if (d % 2 === 1) records.push({ daysAgo: d, source: "websearch", model: "kelvro-stub", tokenCost: 500 });
  }
  records.push({ daysAgo: 4, source: "image", model: "kelvro-image-stub", outputTokens: 0, tokenCost: 5_000 });
  return records;
}

test("the usage view draws 15 days of seeded history, the table, the bars and the prices", async ({ signedIn: { page, phone }, backend, shot }) => {
  await backend.addUsage(phone, history());
  await page.getByRole("button", { name: "用量" }).click();
  const view = page.getByTestId("usage-page");
  await expect(view.getByRole("heading", { name: "用量与计费" })).toBeVisible();
  await expect(view.getByText("当前余量 · 近 15 天趋势 · 模型用量 · 计费规则")).toBeVisible();

  const trend = page.getByTestId("usage-trend");
  await expect(trend.getByRole("img", { name: "近期用量趋势曲线" })).toBeVisible();
  await expect(trend.getByText(/^近 15 天合计 .+ 算力点$/)).toBeVisible();
  await expect(trend.getByTestId("trend-dot")).toHaveCount(15);

  const table = page.getByTestId("usage-by-model");
  await expect(table.getByText("4 个模型 / 服务")).toBeVisible();
  for (const badge of ["LLM", "搜索", "图像"]) await expect(table.getByText(badge, { exact: true }).first()).toBeVisible();
  await expect(table.getByRole("columnheader", { name: "≈¥" })).toBeVisible();

  const llm = page.getByTestId("usage-llm");
  await expect(llm.getByText("2 个 LLM 模型 · 由下到上:输出 / 输入(未命中) / 输入(缓存)")).toBeVisible();
  const bars = llm.getByRole("img", { name: "deepseek-v4-pro 每日用量堆叠柱状图" });
  await expect(bars).toBeVisible();
  // Every day of the pro model has all three parts.
  await expect(bars.locator("rect[data-part]")).toHaveCount(45);

  const rates = page.getByTestId("usage-rates");
  await expect(rates.getByText("基础锚:¥1 = 100.0k 算力点")).toBeVisible();
  for (const title of ["大模型", "图像生成(每张)", "网络搜索(每次)", "向量(每 1M token)"]) await expect(rates.getByText(title)).toBeVisible();

  await shot("usage-page");
  await trend.scrollIntoViewIfNeeded();
  await llm.scrollIntoViewIfNeeded();
  await shot("usage-page-bars");

  const before = (await backend.requests({ phone })).at(-1)?.id ?? 0;
  await view.getByRole("button", { name: "7 天" }).click();
  await expect(view.getByText("当前余量 · 近 7 天趋势 · 模型用量 · 计费规则")).toBeVisible();
  await expect(trend.getByTestId("trend-dot")).toHaveCount(7);
  // All five reads again, the three series with the new range.
  const reads = (await backend.requests({ phone, since: before })).filter((r) => r.path.startsWith("/api/usage"));
  expect(reads.map((r) => `${r.path}?${r.query.days ?? ""}`).sort()).toEqual(
    ["/api/usage?", "/api/usage/rates?", "/api/usage/timeseries?7", "/api/usage/by-model?7", "/api/usage/llm-by-day?7"].sort(),
  );
});

interface ControlOrder {
  orderNo: string;
  codeUrl: string;
  status: string;
}

async function newestOrder(backend: { call<T>(m: string, p: string): Promise<T> }, userId: string): Promise<ControlOrder> {
  const { orders } = await backend.call<{ orders: (ControlOrder & { userId: string; createdAt: string })[] }>("GET", "/orders");
  const mine = orders.filter((o) => o.userId === userId).sort((a, b) => a.createdAt.localeCompare(b.createdAt) || a.orderNo.localeCompare(b.orderNo));
  const last = mine.at(-1);
  if (!last) throw new Error("no order of this account");
  return last;
}

test("buying Plus monthly: the QR code carries the order's link, and paying it makes Plus the current tier", async ({ signedIn: { page, session }, backend, shot }) => {
  await page.getByRole("button", { name: "设置" }).last().click();
  const section = page.getByTestId("payments-page");
  const plus = section.locator('[data-tier="plus"]');
  await expect(plus.getByRole("button", { name: "¥29 / 月" })).toBeVisible();
  await expect(page.getByText("当前套餐：免费")).toBeVisible();
  await plus.getByRole("button", { name: "¥29 / 月" }).click();

  const dialog = page.getByTestId("payment-dialog");
  await expect(page.getByRole("heading", { name: "微信扫码支付" })).toBeVisible();
  await expect(dialog.getByText("Plus 月付")).toBeVisible();
  await expect(dialog.getByText("¥29.00")).toBeVisible();
  await expect(dialog.getByText(/^\d{2}:\d{2}:\d{2}$/)).toBeVisible();
  const qr = dialog.getByRole("img", { name: "支付二维码" });
  await expect(qr).toBeVisible();
  await expect.poll(() => qr.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0)).toBe(true);
  await shot("payment-dialog");

  const order = await newestOrder(backend, session.user.id);
  await expect(dialog).toHaveAttribute("data-order-no", order.orderNo);
  const png = PNG.sync.read(await dialog.getByTestId("payment-qr").screenshot());
  const decoded = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  expect(decoded?.data).toBe(order.codeUrl);

  // "支付成功" stands for 1.5 s before the dialog closes: the page itself notes what it showed,
  // so a slow check on a loaded machine cannot miss it.
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __paymentSeen: string[] }).__paymentSeen = seen;
    new MutationObserver(() => {
      const panel = document.querySelector('[role="dialog"]');
      if (!panel?.textContent?.includes("支付成功")) return;
      // The names of its buttons: one close control, the footer's.
      seen.push(JSON.stringify(Array.from(panel.querySelectorAll("button"), (b) => b.getAttribute("aria-label") ?? b.textContent ?? "")));
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await backend.call("POST", `/orders/${order.orderNo}`, { status: "paid" });
  await expect.poll(() => page.evaluate(() => (window as unknown as { __paymentSeen: string[] }).__paymentSeen.length)).toBeGreaterThan(0);
  await expect(dialog).toHaveCount(0);
  expect(await page.evaluate(() => (window as unknown as { __paymentSeen: string[] }).__paymentSeen)).toContain('["关闭"]');
  await expect(plus.getByText("当前", { exact: true })).toBeVisible();
  await expect(page.getByText("当前套餐：Plus")).toBeVisible();
  await shot("payments-plus-current");

  // A second order, marked expired at the backend.
  await section.locator('[data-pack="pack_small"]').click();
  await expect(dialog).toBeVisible();
  const pack = await newestOrder(backend, session.user.id);
  expect(pack.orderNo).not.toBe(order.orderNo);
  await backend.call("POST", `/orders/${pack.orderNo}`, { status: "expired" });
  await expect(dialog.getByText("订单已过期，请重新下单")).toBeVisible();
  await shot("payment-dialog-expired");
  await page.getByRole("dialog").getByText("取消", { exact: true }).click();
  await expect(dialog).toHaveCount(0);
});

test("a request refused with 402 opens the quota dialog with the reply's values; 去看套餐 opens the settings", async ({ signedIn: { page }, script, shot }) => {
  await script({
    path: "/api/usage/rates",
    steps: [
      {
        status: 402,
        body: {
          message: "本周期算力已用完",
          data: { errorCode: "QuotaExhausted", window5hRemaining: 0, window7dRemaining: 4321, tokenPackBalance: 1234567, rmbToTokenRate: 100000, window5hResetsAt: "2030-01-01T12:00:00Z", window7dResetsAt: null },
        },
      },
    ],
  });
  await page.getByRole("button", { name: "用量" }).click();
  const dialog = page.getByTestId("quota-dialog");
  await expect(page.getByRole("heading", { name: "算力余量不足" })).toBeVisible();
  await expect(page.getByText("本周期算力已用完")).toBeVisible();
  await expect(dialog.getByText("4,321")).toBeVisible();
  await expect(dialog.getByText("1,234,567")).toBeVisible();
  await expect(dialog.getByText(/^重置于 /)).toHaveCount(1);
  // The refused read fails alone.
  await expect(page.getByTestId("usage-rates").getByText("规则加载失败。")).toBeVisible();
  await shot("quota-dialog");
  await page.getByRole("button", { name: "去看套餐" }).click();
  await expect(dialog).toHaveCount(0);
  await expect(page.locator('main[data-view="settings"]')).toBeVisible();
  await expect(page.getByTestId("payments-page")).toBeVisible();
});
