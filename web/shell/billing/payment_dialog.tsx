// The WeChat payment dialog of one order: its QR code and remaining time, following
// the order's status until it is paid or over.
import { CheckCircle2, XCircle } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button, Dialog, DialogFooter } from "../kit";
import { getBillingClient, isOrderFinal, isOrderPaid, type BillingClient, type OrderStatus, type PaymentOrder } from "./billing_client";
import { systemClock, type Clock } from "./clock";
import { formatYuanCents } from "./numbers";
import { QrCode } from "./qr_code";
import { formatHms, parseTime } from "./time_texts";

export const STATUS_POLL_MS = 2000;
export const PAID_NOTICE_MS = 1500;
const COUNTDOWN_MS = 1000;

export interface PaymentDialogProps {
  order: PaymentOrder;
  /** Told 1.5 s after the order was read as paid. */
  onPaid: () => void;
  onClose: () => void;
  clock?: Clock;
  client?: Pick<BillingClient, "getOrder">;
}

/** Whole seconds until `expiresAt`, never below 0; null when the time cannot be read. */
function remainingSeconds(expiresAt: string, nowMs: number): number | null {
  const at = parseTime(expiresAt);
  if (at === null) return null;
  return Math.max(0, Math.ceil((at - nowMs) / 1000));
}

export function PaymentDialog({ order, onPaid, onClose, clock = systemClock, client }: PaymentDialogProps) {
  const [status, setStatus] = useState<OrderStatus | null>(null);
  const [remaining, setRemaining] = useState(() => remainingSeconds(order.expiresAt, clock.now()));
  const onPaidRef = useRef(onPaid);
  onPaidRef.current = onPaid;

  useEffect(() => {
    const tick = clock.setInterval(() => setRemaining(remainingSeconds(order.expiresAt, clock.now())), COUNTDOWN_MS);
    return () => clock.clearInterval(tick);
  }, [clock, order.expiresAt]);

  useEffect(() => {
    const billing = client ?? getBillingClient();
    let closed = false;
    let reading = false;
    let paidTimer: number | null = null;
    let poll: number | null = null;
    const stopPolling = () => {
      if (poll !== null) clock.clearInterval(poll);
      poll = null;
    };
    const read = () => {
      if (reading) return;
      reading = true;
      billing.getOrder(order.orderNo).then(
        (next) => {
          reading = false;
          if (closed) return;
          setStatus(next);
          if (!isOrderFinal(next)) return;
          stopPolling();
          if (isOrderPaid(next)) paidTimer = clock.setTimeout(() => onPaidRef.current(), PAID_NOTICE_MS);
        },
        (err: unknown) => {
          // A failed read changes nothing; the next one follows on schedule.
          reading = false;
          console.warn("[billing] 查询订单状态失败:", err);
        },
      );
    };
    read();
    poll = clock.setInterval(read, STATUS_POLL_MS);
    return () => {
      closed = true;
      stopPolling();
      if (paidTimer !== null) clock.clearTimeout(paidTimer);
    };
  }, [clock, client, order.orderNo]);

  const paid = status !== null && isOrderPaid(status);
  const expired = !paid && ((status !== null && (status.status === "expired" || status.status === "cancelled")) || remaining === 0);

  return (
    // The footer button is the dialog's one close control (取消, then 关闭 once paid); Escape closes too.
    <Dialog open onClose={onClose} width="sm" title="微信扫码支付" showCloseButton={false}>
      <div data-testid="payment-dialog" data-order-no={order.orderNo} className="flex flex-col items-center gap-3">
        <div className="text-center">
          <div className="text-sm">{order.description}</div>
          <div className="mt-1 text-2xl font-semibold tabular-nums">{formatYuanCents(order.amountCents)}</div>
        </div>
        {paid ? (
          <div className="flex flex-col items-center gap-2 py-6 text-success">
            <CheckCircle2 className="h-12 w-12" aria-hidden="true" />
            <div className="text-sm font-medium">支付成功</div>
          </div>
        ) : expired ? (
          <div className="flex flex-col items-center gap-2 py-6 text-destructive">
            <XCircle className="h-12 w-12" aria-hidden="true" />
            <div className="text-sm font-medium">订单已过期，请重新下单</div>
          </div>
        ) : (
          <>
            <div className="rounded-md border border-border bg-white p-2">
              <QrCode text={order.codeUrl} size={200} />
            </div>
            <div className="text-xs text-muted-foreground">
              <span className="font-mono tabular-nums">{remaining === null ? "--:--:--" : formatHms(remaining)}</span> 后过期 · 请用微信扫码
            </div>
          </>
        )}
      </div>
      <DialogFooter>
        <Button onClick={onClose}>{paid ? "关闭" : "取消"}</Button>
      </DialogFooter>
    </Dialog>
  );
}
