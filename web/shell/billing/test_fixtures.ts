// Replies of the billing and usage reads for the component tests.
import type { PaymentOrder, Tier, TierCatalog } from "./billing_client";
import type { UsageSnapshot } from "./usage_client";

export function snapshot(fields: Partial<UsageSnapshot> = {}): UsageSnapshot {
  return {
    tierCode: "free",
    tierExpiresAt: null,
    window5h: { quota: 200_000, used: 20_000, remaining: 180_000, resetsAt: null },
    window7d: { quota: 2_000_000, used: 20_000, remaining: 1_980_000, resetsAt: null },
    tokenPackBalance: 0,
    lifetimeRecharged: 0,
    lifetimeConsumed: 20_000,
    rmbToTokenRate: 100_000,
    ...fields,
  };
}

export function tier(fields: Partial<Tier> = {}): Tier {
  return { code: "plus", name: "Plus", quota5h: 1_000_000, quota7d: 10_000_000, priceMonthlyCents: 2900, priceYearlyCents: 29000, purchasable: true, ...fields };
}

export function catalog(fields: Partial<TierCatalog> = {}): TierCatalog {
  return {
    tiers: [tier({ code: "free", name: "免费", priceMonthlyCents: 0, priceYearlyCents: 0, purchasable: false }), tier()],
    tokenPacks: [{ code: "pack_small", name: "小算力包", priceCents: 990, tokensGranted: 1_000_000 }],
    ...fields,
  };
}

export function order(fields: Partial<PaymentOrder> = {}): PaymentOrder {
  return {
    orderNo: "KB0001",
    codeUrl: "kelvro-demo-pay://order/KB0001",
    expiresAt: new Date(Date.UTC(2026, 0, 1, 8, 15, 0)).toISOString(),
    amountCents: 2900,
    description: "Plus 月付",
    ...fields,
  };
}

export { deferred } from "../../test/deferred";
