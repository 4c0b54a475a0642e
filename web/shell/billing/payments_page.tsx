// The settings section "算力 / 套餐": the balance with both quota windows, the tiers
// and the point packs on sale, and buying them through the payment dialog.
import { RefreshCw, Wallet } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorMessage } from "../api/errors";
import { SettingsCard } from "../kit";
import { getBillingClient, type BillingClient, type PaymentOrder, type SkuType, type Tier, type TierCatalog, type TokenPack } from "./billing_client";
import { systemClock, type Clock } from "./clock";
import { formatGrouped, formatYuanWhole } from "./numbers";
import { PaymentDialog } from "./payment_dialog";
import { timeToReset } from "./time_texts";
import { getUsageClient, totalRemaining, usedFraction, type UsageClient, type UsageSnapshot, type UsageWindow } from "./usage_client";

export const BALANCE_REDRAW_MS = 30_000;
export const TEXT_ORDER_FAILED = "下单失败，请重试";

const TIER_NAMES: Record<string, string> = { free: "免费", plus: "Plus", pro: "Pro" };

export function paymentsTierName(code: string): string {
  return TIER_NAMES[code] ?? code;
}

/** The alarm rule of the total and the 5-hour bar. */
export function isShortOfPoints(s: UsageSnapshot): boolean {
  return usedFraction(s.window5h) >= 0.9 || totalRemaining(s) <= 0;
}

export interface PaymentsPageProps {
  clock?: Clock;
  billing?: Pick<BillingClient, "getTiers" | "createOrder" | "getOrder">;
  usage?: Pick<UsageClient, "getSnapshot">;
}

function WindowBlock({ label, window, alarm, nowMs }: { label: string; window: UsageWindow; alarm: boolean; nowMs: number }) {
  const reset = timeToReset(window.resetsAt, nowMs);
  const percent = (usedFraction(window) * 100).toFixed(1);
  return (
    <div className="py-3" data-testid={`window-${label}`}>
      <div className="flex items-baseline justify-between gap-3 text-sm">
        <div>
          {label}
          {reset && <span className="text-xs text-muted-foreground"> · {reset} 后重置</span>}
        </div>
        <div className="font-mono text-xs tabular-nums text-muted-foreground">
          {formatGrouped(window.used)} / {formatGrouped(window.quota)}
        </div>
      </div>
      <div className="mt-1.5 h-1.5 overflow-hidden rounded-full bg-muted">
        <div
          role="presentation"
          data-alarm={alarm}
          className={`h-full rounded-full ${alarm ? "bg-destructive" : "bg-primary"}`}
          style={{ width: `${percent}%` }}
        />
      </div>
    </div>
  );
}

function BalanceBlock({ snapshot, nowMs }: { snapshot: UsageSnapshot; nowMs: number }) {
  const short = isShortOfPoints(snapshot);
  return (
    <div className="border-b border-border">
      <div className="flex items-baseline justify-between gap-3 py-3">
        <div>
          <div className="text-sm">总剩余</div>
          <div className="text-xs text-muted-foreground">5h 与 7d 取小，加算力包余额</div>
        </div>
        <div data-testid="total-remaining" data-alarm={short} className={`font-mono text-xl font-semibold tabular-nums ${short ? "text-destructive" : ""}`}>
          {formatGrouped(totalRemaining(snapshot))}
        </div>
      </div>
      <WindowBlock label="5h 滚动窗口" window={snapshot.window5h} alarm={short} nowMs={nowMs} />
      <WindowBlock label="7d 周期窗口" window={snapshot.window7d} alarm={usedFraction(snapshot.window7d) >= 0.9} nowMs={nowMs} />
      <div className="flex items-baseline justify-between gap-3 py-3">
        <div>
          <div className="text-sm">算力包余额</div>
          <div className="text-xs text-muted-foreground">一次性购买，永久有效</div>
        </div>
        <div className="font-mono text-sm tabular-nums">{formatGrouped(snapshot.tokenPackBalance)}</div>
      </div>
    </div>
  );
}

type Buy = (skuType: SkuType, skuCode: string) => void;

function buyKey(skuType: SkuType, skuCode: string): string {
  return `${skuType}:${skuCode}`;
}

function PriceButton({ label, busy, disabled, onClick }: { label: string; busy: boolean; disabled: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      disabled={disabled}
      aria-busy={busy}
      onClick={onClick}
      className="rounded-md border border-primary px-3 py-1 text-xs font-medium text-primary transition-colors hover:bg-primary/10 disabled:pointer-events-none disabled:opacity-50"
    >
      {label}
    </button>
  );
}

function TierCard({ tier, current, buying, buy }: { tier: Tier; current: boolean; buying: string | null; buy: Buy }) {
  const yearlyBusy = buying === buyKey("tier_yearly", tier.code);
  return (
    <div data-testid="tier-card" data-tier={tier.code} className={`rounded-md border p-3 ${current ? "border-primary" : "border-border"}`}>
      <div className="flex items-center gap-2">
        <div className="text-sm font-medium">{tier.name}</div>
        {current && <span className="rounded bg-primary/10 px-1.5 py-0.5 text-[11px] font-medium text-primary">当前</span>}
      </div>
      <div className="mt-1 text-xs text-muted-foreground">
        5h 配额 {formatGrouped(tier.quota5h)} · 7d 配额 {formatGrouped(tier.quota7d)}
      </div>
      {tier.purchasable && (tier.priceMonthlyCents > 0 || tier.priceYearlyCents > 0) && (
        <div className="mt-2 flex gap-2">
          {tier.priceMonthlyCents > 0 && (
            <PriceButton
              label={`${formatYuanWhole(tier.priceMonthlyCents)} / 月`}
              busy={buying === buyKey("tier_monthly", tier.code)}
              disabled={buying !== null}
              onClick={() => buy("tier_monthly", tier.code)}
            />
          )}
          {tier.priceYearlyCents > 0 && (
            <PriceButton
              label={yearlyBusy ? "处理中…" : `${formatYuanWhole(tier.priceYearlyCents)} / 年`}
              busy={yearlyBusy}
              disabled={buying !== null}
              onClick={() => buy("tier_yearly", tier.code)}
            />
          )}
        </div>
      )}
    </div>
  );
}

function PackButton({ pack, buying, buy }: { pack: TokenPack; buying: string | null; buy: Buy }) {
  const busy = buying === buyKey("token_pack", pack.code);
  return (
    <button
      type="button"
      data-testid="pack-button"
      data-pack={pack.code}
      disabled={buying !== null}
      aria-busy={busy}
      onClick={() => buy("token_pack", pack.code)}
      className="flex w-full items-center gap-3 rounded-md border border-border p-3 text-left transition-colors hover:bg-accent disabled:pointer-events-none disabled:opacity-50"
    >
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium">{pack.name}</div>
        <div className="text-xs text-muted-foreground">{formatGrouped(pack.tokensGranted)} 算力点 · 永不过期 · 可叠加</div>
      </div>
      <div className="font-mono text-sm font-medium text-primary">{busy ? "…" : formatYuanWhole(pack.priceCents)}</div>
    </button>
  );
}

export function PaymentsPage({ clock = systemClock, billing, usage }: PaymentsPageProps) {
  const [billingClient] = useState(() => billing ?? getBillingClient());
  const [usageClient] = useState(() => usage ?? getUsageClient());
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [snapshot, setSnapshot] = useState<UsageSnapshot | null>(null);
  const [catalog, setCatalog] = useState<TierCatalog | null>(null);
  const [buying, setBuying] = useState<string | null>(null);
  const [order, setOrder] = useState<PaymentOrder | null>(null);
  const [nowMs, setNowMs] = useState(() => clock.now());
  // Set at once, so that a second press before the next render starts nothing.
  const buyingRef = useRef(false);

  // Only the newest load may store what it read: a slow earlier one never overwrites it.
  const generation = useRef(0);
  const load = useCallback(async () => {
    const mine = ++generation.current;
    setLoading(true);
    setError(null);
    try {
      // Both or neither: a half-loaded section would mix old and new values.
      const [s, c] = await Promise.all([usageClient.getSnapshot(), billingClient.getTiers()]);
      if (mine !== generation.current) return;
      setSnapshot(s);
      setCatalog(c);
      setNowMs(clock.now());
    } catch (err) {
      if (mine === generation.current) setError(errorMessage(err));
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, [billingClient, usageClient, clock]);

  useEffect(() => {
    void load();
  }, [load]);

  // The reset times count down between loads.
  useEffect(() => {
    const id = clock.setInterval(() => setNowMs(clock.now()), BALANCE_REDRAW_MS);
    return () => clock.clearInterval(id);
  }, [clock]);

  const buy: Buy = (skuType, skuCode) => {
    if (buyingRef.current) return;
    buyingRef.current = true;
    setBuying(buyKey(skuType, skuCode));
    setError(null);
    billingClient
      .createOrder({ skuType, skuCode })
      .then(setOrder, (err: unknown) => setError(err instanceof Error && err.message ? err.message : TEXT_ORDER_FAILED))
      .finally(() => {
        buyingRef.current = false;
        setBuying(null);
      });
  };

  const onPaid = useCallback(() => {
    setOrder(null);
    void load();
  }, [load]);

  const tiers = catalog?.tiers ?? [];
  const packs = catalog?.tokenPacks ?? [];
  return (
    <SettingsCard
      icon={<Wallet className="h-4 w-4" aria-hidden="true" />}
      title="算力 / 套餐"
      subtitle={snapshot ? `当前套餐：${paymentsTierName(snapshot.tierCode)}` : "查看算力余量、订阅档位、算力包"}
      trailing={
        <button
          type="button"
          title="刷新"
          disabled={loading}
          onClick={() => void load()}
          className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-xs text-muted-foreground hover:bg-accent disabled:pointer-events-none disabled:opacity-50"
        >
          <RefreshCw className={`h-3.5 w-3.5 ${loading ? "animate-spin" : ""}`} aria-hidden="true" />
          刷新
        </button>
      }
    >
      <div data-testid="payments-page">
        {error !== null && (
          <div role="alert" className="mt-3 rounded-md bg-destructive/10 px-3 py-2 text-xs text-destructive">
            操作失败：{error}
          </div>
        )}
        {snapshot && <BalanceBlock snapshot={snapshot} nowMs={nowMs} />}
        {tiers.length > 0 && (
          <div className="py-3">
            <h3 className="mb-2 text-xs font-semibold text-muted-foreground">订阅套餐</h3>
            <div className="grid gap-2 sm:grid-cols-3">
              {tiers.map((t) => (
                <TierCard key={t.code} tier={t} current={snapshot?.tierCode === t.code} buying={buying} buy={buy} />
              ))}
            </div>
          </div>
        )}
        {packs.length > 0 && (
          <div className="border-t border-border py-3">
            <h3 className="mb-2 text-xs font-semibold text-muted-foreground">算力包</h3>
            <div className="flex flex-col gap-2">
              {packs.map((p) => (
                <PackButton key={p.code} pack={p} buying={buying} buy={buy} />
              ))}
            </div>
          </div>
        )}
        {order && <PaymentDialog order={order} onPaid={onPaid} onClose={() => setOrder(null)} clock={clock} client={billingClient} />}
      </div>
    </SettingsCard>
  );
}
