import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { OrderStatus } from "./billing_client";
import { FakeClock } from "./fake_clock";
import { PaymentDialog } from "./payment_dialog";
import { deferred, order } from "./test_fixtures";

afterEach(cleanup);

const status = (s: string): OrderStatus => ({ orderNo: "KB0001", status: s, paidAt: null, fulfilledAt: null, expiresAt: "" });

function setup(expiresInMs: number) {
  const clock = new FakeClock();
  const reads: ReturnType<typeof deferred<OrderStatus>>[] = [];
  const client = {
    getOrder: vi.fn(() => {
      const d = deferred<OrderStatus>();
      reads.push(d);
      return d.promise;
    }),
  };
  const onPaid = vi.fn();
  const onClose = vi.fn();
  const o = order({ expiresAt: new Date(clock.now() + expiresInMs).toISOString() });
  render(<PaymentDialog order={o} onPaid={onPaid} onClose={onClose} clock={clock} client={client} />);
  /** Answers the newest read. */
  const answer = async (s: OrderStatus | Error) => {
    const d = reads.at(-1)!;
    await act(async () => (s instanceof Error ? d.reject(s) : d.resolve(s)));
  };
  return { clock, client, onPaid, onClose, answer };
}

describe("PaymentDialog", () => {
  it("shows the order, its QR code and the time left, counting down every second", async () => {
    const { clock } = setup(15 * 60_000);
    expect(screen.getByText("Plus 月付")).toBeTruthy();
    expect(screen.getByText("¥29.00")).toBeTruthy();
    expect(screen.getByText("00:15:00")).toBeTruthy();
    expect(screen.getByText(/后过期 · 请用微信扫码/)).toBeTruthy();
    act(() => clock.advance(61_000));
    expect(screen.getByText("00:13:59")).toBeTruthy();
    const img = await screen.findByRole<HTMLImageElement>("img", { name: "支付二维码" });
    expect(img.src.startsWith("data:image/svg+xml")).toBe(true);
    expect(img.width).toBe(200);
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["取消"]);
  });

  it("shows an order that ran out before the first read as expired, yet reads on until a final status", async () => {
    const { clock, client, answer } = setup(-1000);
    expect(screen.getByText("订单已过期，请重新下单")).toBeTruthy();
    expect(screen.queryByRole("img", { name: "支付二维码" })).toBeNull();
    expect(client.getOrder).toHaveBeenCalledTimes(1);
    await answer(status("pending"));
    act(() => clock.advance(2000));
    expect(client.getOrder).toHaveBeenCalledTimes(2);
    await answer(status("expired"));
    act(() => clock.advance(10_000));
    expect(client.getOrder).toHaveBeenCalledTimes(2);
    expect(screen.getByText("订单已过期，请重新下单")).toBeTruthy();
  });

  it.each(["expired", "cancelled"])("shows a %s order as expired", async (final) => {
    const { answer } = setup(15 * 60_000);
    await answer(status(final));
    expect(screen.getByText("订单已过期，请重新下单")).toBeTruthy();
  });

  it("shows 支付成功 at once when paid and tells the page 1.5 s later", async () => {
    const { clock, client, onPaid, answer } = setup(15 * 60_000);
    await answer(status("paid"));
    expect(screen.getByText("支付成功")).toBeTruthy();
    // One close control: the footer's button.
    expect(screen.getAllByRole("button").map((b) => b.getAttribute("aria-label") ?? b.textContent)).toEqual(["关闭"]);
    act(() => clock.advance(1499));
    expect(onPaid).not.toHaveBeenCalled();
    act(() => clock.advance(1));
    expect(onPaid).toHaveBeenCalledTimes(1);
    act(() => clock.advance(10_000));
    expect(client.getOrder).toHaveBeenCalledTimes(1);
  });

  it("skips a read while the previous one runs, and ignores a failed read", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { clock, client, answer } = setup(15 * 60_000);
    act(() => clock.advance(6000));
    expect(client.getOrder).toHaveBeenCalledTimes(1);
    await answer(new Error("网络异常:reset"));
    expect(warn).toHaveBeenCalled();
    expect(screen.getByRole("img", { name: "支付二维码" })).toBeTruthy();
    act(() => clock.advance(2000));
    expect(client.getOrder).toHaveBeenCalledTimes(2);
  });

  it("stops reading when closed and never cancels the order", async () => {
    const { clock, client, onClose, answer } = setup(15 * 60_000);
    await answer(status("pending"));
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    cleanup();
    expect(clock.pending).toBe(0);
    expect(client.getOrder).toHaveBeenCalledTimes(1);
    expect(Object.keys(client)).toEqual(["getOrder"]);
  });
});
