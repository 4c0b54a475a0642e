// The billing and usage clients against the real stand-in backend, through the real host.
import { describe, expect, it, vi } from "vitest";
import { signedInTokens } from "../../test/accounts";
import { addScripts, addUsage, requestsOf, shareBackend } from "../../test/backend_control";
import { integrationHosts, skipReason } from "../../test/hosts";
import { ApiClient } from "../api/client";
import { BillingClient, BillingException } from "./billing_client";
import { UsageClient } from "./usage_client";
import { NOTHING_LOADED, readUsage } from "./usage_page";

await shareBackend();

const enabled = integrationHosts() !== null;

async function signedIn(extra: { baseUrl?: string } = {}) {
  const tokens = await signedInTokens();
  const api = new ApiClient({ storage: tokens, onForceLogout: vi.fn(), retryTiming: { baseDelayMs: 1, jitterMs: 0 }, ...extra });
  return { api, phone: tokens.phone };
}

describe.skipIf(!enabled)(`billing and usage through the host${skipReason()}`, () => {
  it("buys a tier: the catalog, an order and its status", async () => {
    const { api } = await signedIn();
    const billing = new BillingClient({ client: () => api });
    const catalog = await billing.getTiers();
    expect(catalog.tiers.map((t) => t.code)).toEqual(["free", "plus", "pro"]);
    expect(catalog.tiers.find((t) => t.code === "plus")).toMatchObject({ priceMonthlyCents: 2900, purchasable: true });
    const order = await billing.createOrder({ skuType: "tier_monthly", skuCode: "plus" });
    expect(order).toMatchObject({ amountCents: 2900, description: "Plus 月付" });
    expect(order.codeUrl).not.toBe("");
    const status = await billing.getOrder(order.orderNo);
    expect(status).toMatchObject({ orderNo: order.orderNo, status: "pending", paidAt: null });
  });

  it("turns a refused SKU into a BillingException with the backend's status and message", async () => {
    const { api } = await signedIn();
    const billing = new BillingClient({ client: () => api });
    const err: unknown = await billing.createOrder({ skuType: "token_pack", skuCode: "no-such-pack" }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BillingException);
    expect(err).toMatchObject({ name: "BillingException", statusCode: 400, message: "商品不存在或不可购买: no-such-pack" });
    const missing: unknown = await billing.getOrder("KB-none/../x").catch((e: unknown) => e);
    expect(missing).toMatchObject({ statusCode: 404, message: "订单不存在" });
  });

  it("gives status 0 when the backend cannot be reached", async () => {
    // Nothing listens on port 1; the HTTP grant allows every https address.
    const { api } = await signedIn({ baseUrl: "https://127.0.0.1:1" });
    const err: unknown = await new BillingClient({ client: () => api }).getTiers().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BillingException);
    expect(err).toMatchObject({ statusCode: 0, message: expect.stringContaining("网络异常:") });
  });

  it("reads the seeded history", async () => {
    const { api, phone } = await signedIn();
    await addUsage(phone, [
      { daysAgo: 1, source: "llm", model: "deepseek-v4-pro", inputTokens: 9000, outputTokens: 1000, cachedReadTokens: 3000, cachedWriteTokens: 1000, tokenCost: 40000 },
    ]);
    const usage = new UsageClient({ client: () => api });
    const [snap, series, rows, llm] = await Promise.all([usage.getSnapshot(), usage.getTimeseries(7), usage.getByModel(7), usage.getLlmByDay(7)]);
    expect(snap).toMatchObject({ tierCode: "free", lifetimeConsumed: 40000, rmbToTokenRate: 100000 });
    expect(series.points).toHaveLength(7);
    expect(series.points[5]?.tokenCost).toBe(40000);
    expect(rows.rows).toEqual([expect.objectContaining({ cachedReadTokens: 3000, cachedWriteTokens: 1000, tokenCost: 40000 })]);
    expect(llm.models[0]?.points[5]).toMatchObject({ cachedInput: 4000, uncachedInput: 5000, output: 1000 });
  });

  it("sends all five reads with 7 days when the range changes from 15 to 7", async () => {
    const { api, phone } = await signedIn();
    const usage = new UsageClient({ client: () => api });
    const usageReads = async () => (await requestsOf(phone)).filter((r) => r.path.startsWith("/api/usage"));
    const first = await readUsage(usage, 15, NOTHING_LOADED);
    expect(first.timeseries?.points).toHaveLength(15);
    const second = await readUsage(usage, 7, first);
    expect(second.timeseries?.points).toHaveLength(7);
    const reads = await usageReads();
    expect(reads.map((r) => `${r.path}?${r.query.days ?? ""}`).sort()).toEqual(
      [
        "/api/usage?",
        "/api/usage/rates?",
        "/api/usage/timeseries?15",
        "/api/usage/by-model?15",
        "/api/usage/llm-by-day?15",
        "/api/usage?",
        "/api/usage/rates?",
        "/api/usage/timeseries?7",
        "/api/usage/by-model?7",
        "/api/usage/llm-by-day?7",
      ].sort(),
    );
  });

  it("keeps the snapshot and rates it had when their reads fail, and reads the series as empty", async () => {
    const { api, phone } = await signedIn();
    const usage = new UsageClient({ client: () => api });
    const first = await readUsage(usage, 15, NOTHING_LOADED);
    await addScripts({ path: "/api/usage*", phone, times: 5, steps: [{ status: 400, body: { message: "坏请求" } }] });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const second = await readUsage(usage, 7, first);
    expect(warn).toHaveBeenCalledTimes(5);
    expect(second.snapshot).toBe(first.snapshot);
    expect(second.rates).toBe(first.rates);
    expect(second.timeseries).toEqual({ days: 7, points: [] });
    expect(second.llmByDay).toEqual({ days: 7, models: [] });
  });
});
