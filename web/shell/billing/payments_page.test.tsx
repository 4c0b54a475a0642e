import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BillingException, readTierCatalog, type OrderStatus, type PaymentOrder, type TierCatalog } from "./billing_client";
import { FakeClock } from "./fake_clock";
import { PaymentsPage } from "./payments_page";
import { catalog, deferred, order, snapshot, tier } from "./test_fixtures";
import type { UsageSnapshot } from "./usage_client";

afterEach(cleanup);

function clients(opts: { snap?: UsageSnapshot; cat?: TierCatalog } = {}) {
  return {
    billing: {
      getTiers: vi.fn(() => Promise.resolve(opts.cat ?? catalog())),
      createOrder: vi.fn((): Promise<PaymentOrder> => Promise.resolve(order())),
      getOrder: vi.fn((): Promise<OrderStatus> => new Promise(() => undefined)),
    },
    usage: { getSnapshot: vi.fn(() => Promise.resolve(opts.snap ?? snapshot())) },
  };
}

async function renderPage(c = clients(), clock = new FakeClock()) {
  render(<PaymentsPage billing={c.billing} usage={c.usage} clock={clock} />);
  await screen.findByText("总剩余");
  return { ...c, clock };
}

const tierCard = (code: string) => document.querySelector<HTMLElement>(`[data-tier="${code}"]`)!;
const buyButtons = () => screen.getByTestId("payments-page").querySelectorAll<HTMLButtonElement>("[data-tier] button, [data-pack]");

describe("PaymentsPage", () => {
  it("shows the balance, the current tier and what is on sale", async () => {
    await renderPage(clients({ snap: snapshot({ tierCode: "plus", tokenPackBalance: 5000 }) }));
    expect(screen.getByText("当前套餐：Plus")).toBeTruthy();
    // min(180,000, 1,980,000) + 5,000
    expect(screen.getByTestId("total-remaining").textContent).toBe("185,000");
    expect(within(tierCard("plus")).getByText("当前")).toBeTruthy();
    expect(within(tierCard("free")).queryByText("当前")).toBeNull();
    expect(within(tierCard("plus")).getByText("5h 配额 1,000,000 · 7d 配额 10,000,000")).toBeTruthy();
    expect(within(tierCard("plus")).getByRole("button", { name: "¥29 / 月" })).toBeTruthy();
    expect(within(tierCard("plus")).getByRole("button", { name: "¥290 / 年" })).toBeTruthy();
    expect(screen.getByText("1,000,000 算力点 · 永不过期 · 可叠加")).toBeTruthy();
  });

  it.each([
    ["both prices 0", { priceMonthlyCents: 0, priceYearlyCents: 0, purchasable: true }],
    ["not purchasable", { purchasable: false }],
  ])("offers no buy button for a tier with %s", async (_what, fields) => {
    await renderPage(clients({ cat: catalog({ tiers: [tier(fields)] }) }));
    expect(within(tierCard("plus")).queryAllByRole("button")).toEqual([]);
  });

  it("reads purchasable as true only when it is exactly true", () => {
    const read = readTierCatalog({ tiers: [{ code: "a", purchasable: "true" }, { code: "b", purchasable: 1 }, { code: "c", purchasable: true }] });
    expect(read.tiers.map((t) => t.purchasable)).toEqual([false, false, true]);
  });

  it.each([
    ["a yearly tier", () => within(tierCard("plus")).getByRole("button", { name: "¥290 / 年" }), "处理中…"],
    ["a monthly tier", () => within(tierCard("plus")).getByRole("button", { name: "¥29 / 月" }), "¥29 / 月"],
    ["a pack", () => screen.getByTestId("pack-button"), "…"],
  ])("while the order of %s is created, it alone shows its busy text and every buy button is off", async (_what, button, busyText) => {
    const c = clients();
    const pending = deferred<PaymentOrder>();
    c.billing.createOrder.mockReturnValue(pending.promise);
    await renderPage(c);
    const pressed = button();
    fireEvent.click(pressed);
    expect(pressed.getAttribute("aria-busy")).toBe("true");
    expect(pressed.textContent).toContain(busyText);
    for (const b of buyButtons()) expect(b.disabled).toBe(true);
    const busy = [...buyButtons()].filter((b) => /处理中…|…$/.test(b.textContent ?? ""));
    expect(busy.length).toBe(busyText === "¥29 / 月" ? 0 : 1);
    fireEvent.click(pressed);
    expect(c.billing.createOrder).toHaveBeenCalledTimes(1);
    await act(async () => pending.resolve(order()));
    expect(screen.getByText("微信扫码支付")).toBeTruthy();
    for (const b of buyButtons()) expect(b.disabled).toBe(false);
  });

  it("asks for the order of the pressed price", async () => {
    const c = await renderPage();
    fireEvent.click(screen.getByTestId("pack-button"));
    expect(c.billing.createOrder).toHaveBeenCalledWith({ skuType: "token_pack", skuCode: "pack_small" });
  });

  it.each([
    ["its message", new BillingException("商品不存在或不可购买: plus", 400), "操作失败：商品不存在或不可购买: plus"],
    ["the fallback text", new BillingException("", 0), "操作失败：下单失败，请重试"],
  ])("a failed order shows %s", async (_what, err, text) => {
    const c = clients();
    c.billing.createOrder.mockRejectedValue(err);
    await renderPage(c);
    await act(async () => fireEvent.click(screen.getByTestId("pack-button")));
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(screen.queryByText("微信扫码支付")).toBeNull();
  });

  it.each([
    // 5-hour fraction 0.9: the total and the 5-hour bar are in the alarm colour, the 7-day bar not.
    ["5h at 90 %", { window5h: { quota: 100, used: 90, remaining: 10, resetsAt: null } }, { total: true, w5: true, w7: false }, 90],
    // A 5-hour quota of 0: an empty bar, no alarm while points remain.
    ["5h quota 0", { window5h: { quota: 0, used: 0, remaining: 50, resetsAt: null } }, { total: false, w5: false, w7: false }, 0],
    ["nothing left", { window5h: { quota: 0, used: 0, remaining: 0, resetsAt: null } }, { total: true, w5: true, w7: false }, 0],
    ["7d at 95 %", { window7d: { quota: 1000, used: 950, remaining: 50, resetsAt: null } }, { total: false, w5: false, w7: true }, 10],
  ])("alarm colours: %s", async (_what, fields, alarms, width5h) => {
    await renderPage(clients({ snap: snapshot(fields) }));
    const bar = (label: string) => screen.getByTestId(`window-${label}`).querySelector<HTMLElement>("[data-alarm]")!;
    expect(screen.getByTestId("total-remaining").dataset.alarm).toBe(String(alarms.total));
    expect(bar("5h 滚动窗口").dataset.alarm).toBe(String(alarms.w5));
    expect(bar("7d 周期窗口").dataset.alarm).toBe(String(alarms.w7));
    expect(parseFloat(bar("5h 滚动窗口").style.width)).toBe(width5h);
  });

  it("keeps what it showed when a reload fails, and reloads with 刷新", async () => {
    const c = await renderPage();
    c.usage.getSnapshot.mockRejectedValueOnce(new Error("网络异常:connection refused"));
    c.billing.getTiers.mockResolvedValueOnce(catalog({ tiers: [] }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "刷新" })));
    expect(screen.getByRole("alert").textContent).toBe("操作失败：网络异常:connection refused");
    // The catalog that did arrive was not taken either.
    expect(tierCard("plus")).toBeTruthy();
    expect(screen.getByTestId("total-remaining").textContent).toBe("180,000");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "刷新" })));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("keeps the newest load when an earlier one answers later", async () => {
    const c = clients();
    c.billing.getOrder.mockResolvedValue({ orderNo: "KB0001", status: "paid", paidAt: "x", fulfilledAt: "x", expiresAt: "" });
    const { clock } = await renderPage(c);
    const slow = deferred<UsageSnapshot>();
    c.usage.getSnapshot.mockReturnValueOnce(slow.promise).mockResolvedValueOnce(snapshot({ tierCode: "pro" }));
    // 刷新 starts a load that hangs; meanwhile a paid order reloads the section again.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "刷新" })));
    await act(async () => fireEvent.click(within(tierCard("plus")).getByRole("button", { name: "¥29 / 月" })));
    await screen.findByText("支付成功");
    await act(async () => clock.advance(1500));
    expect(await screen.findByText("当前套餐：Pro")).toBeTruthy();
    await act(async () => slow.resolve(snapshot({ tierCode: "plus" })));
    expect(screen.getByText("当前套餐：Pro")).toBeTruthy();
    expect(screen.getByRole("button", { name: "刷新" })).toHaveProperty("disabled", false);
  });

  it("counts the reset times down every 30 seconds", async () => {
    const clock = new FakeClock();
    const resetsAt = new Date(clock.now() + 61 * 60_000 + 10_000).toISOString();
    await renderPage(clients({ snap: snapshot({ window5h: { quota: 100, used: 1, remaining: 99, resetsAt } }) }), clock);
    expect(screen.getByText(/1h1m 后重置/)).toBeTruthy();
    act(() => clock.advance(30_000));
    expect(screen.getByText(/1h0m 后重置/)).toBeTruthy();
    act(() => clock.advance(60 * 60_000));
    expect(screen.getByText(/0m 后重置/)).toBeTruthy();
    act(() => clock.advance(60_000));
    expect(screen.queryByText(/后重置/)).toBeNull();
  });

  it("closes the dialog and reloads once the order is paid", async () => {
    const c = clients();
    c.billing.getOrder.mockResolvedValue({ orderNo: "KB0001", status: "paid", paidAt: "x", fulfilledAt: "x", expiresAt: "" });
    const { clock } = await renderPage(c);
    c.usage.getSnapshot.mockResolvedValue(snapshot({ tierCode: "plus" }));
    await act(async () => fireEvent.click(within(tierCard("plus")).getByRole("button", { name: "¥29 / 月" })));
    expect(await screen.findByText("支付成功")).toBeTruthy();
    await act(async () => clock.advance(1500));
    expect(screen.queryByText("微信扫码支付")).toBeNull();
    expect(await screen.findByText("当前套餐：Plus")).toBeTruthy();
    expect(c.usage.getSnapshot).toHaveBeenCalledTimes(2);
    expect(c.billing.getTiers).toHaveBeenCalledTimes(2);
  });
});
