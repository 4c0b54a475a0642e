// Tiers, point packs and payment orders of the backend.
import { getApiClient, type ApiClient } from "../api/client";
import { ApiResponseError, errorMessage } from "../api/errors";
import { isRecord, readInt, readList, readText, readTextOrNull } from "./numbers";

export interface Tier {
  code: string;
  name: string;
  /** Points per window. */
  quota5h: number;
  quota7d: number;
  /** Prices in fen. */
  priceMonthlyCents: number;
  priceYearlyCents: number;
  /** True only when the reply says exactly true. */
  purchasable: boolean;
}

export interface TokenPack {
  code: string;
  name: string;
  priceCents: number;
  /** Points. */
  tokensGranted: number;
}

export interface TierCatalog {
  tiers: Tier[];
  tokenPacks: TokenPack[];
}

export interface PaymentOrder {
  orderNo: string;
  /** The payment link the QR code carries. */
  codeUrl: string;
  expiresAt: string;
  amountCents: number;
  description: string;
}

export interface OrderStatus {
  orderNo: string;
  /** "pending" when missing; "paid", "expired" and "cancelled" are final. */
  status: string;
  paidAt: string | null;
  fulfilledAt: string | null;
  expiresAt: string;
}

export type SkuType = "tier_monthly" | "tier_yearly" | "token_pack";

export function isOrderPaid(status: OrderStatus): boolean {
  return status.status === "paid";
}

export function isOrderFinal(status: OrderStatus): boolean {
  return status.status !== "pending";
}

/** Every failure of `BillingClient`; `statusCode` is 0 when no HTTP status applies. */
export class BillingException extends Error {
  override readonly name = "BillingException";
  readonly statusCode: number;

  constructor(message: string, statusCode: number) {
    super(message);
    this.statusCode = statusCode;
  }

  static from(err: unknown): BillingException {
    if (err instanceof BillingException) return err;
    if (err instanceof ApiResponseError) return new BillingException(err.message, err.statusCode);
    return new BillingException(err instanceof Error ? err.message : errorMessage(err), 0);
  }
}

function asRecord(value: unknown): Record<string, unknown> {
  return isRecord(value) ? value : {};
}

export function readTier(r: Record<string, unknown>): Tier {
  return {
    code: readText(r.code),
    name: readText(r.name),
    quota5h: readInt(r.quota5h),
    quota7d: readInt(r.quota7d),
    priceMonthlyCents: readInt(r.priceMonthlyCents),
    priceYearlyCents: readInt(r.priceYearlyCents),
    purchasable: r.purchasable === true,
  };
}

export function readTierCatalog(payload: unknown): TierCatalog {
  const r = asRecord(payload);
  return {
    tiers: readList(r.tiers, readTier),
    tokenPacks: readList(r.tokenPacks, (p) => ({
      code: readText(p.code),
      name: readText(p.name),
      priceCents: readInt(p.priceCents),
      tokensGranted: readInt(p.tokensGranted),
    })),
  };
}

export function readPaymentOrder(payload: unknown): PaymentOrder {
  const r = asRecord(payload);
  return {
    orderNo: readText(r.orderNo),
    codeUrl: readText(r.codeUrl),
    expiresAt: readText(r.expiresAt),
    amountCents: readInt(r.amountCents),
    description: readText(r.description),
  };
}

export function readOrderStatus(payload: unknown): OrderStatus {
  const r = asRecord(payload);
  return {
    orderNo: readText(r.orderNo),
    status: typeof r.status === "string" ? r.status : "pending",
    paidAt: readTextOrNull(r.paidAt),
    fulfilledAt: readTextOrNull(r.fulfilledAt),
    expiresAt: readText(r.expiresAt),
  };
}

export interface BillingClientOptions {
  client?: () => ApiClient;
}

export class BillingClient {
  readonly #client: () => ApiClient;

  constructor(options: BillingClientOptions = {}) {
    this.#client = options.client ?? getApiClient;
  }

  getTiers(): Promise<TierCatalog> {
    return this.#call(async (api) => readTierCatalog(await api.get("/api/tiers")));
  }

  createOrder(sku: { skuType: SkuType; skuCode: string }): Promise<PaymentOrder> {
    return this.#call(async (api) =>
      readPaymentOrder(await api.post("/api/payments/orders", { skuType: sku.skuType, skuCode: sku.skuCode })),
    );
  }

  getOrder(orderNo: string): Promise<OrderStatus> {
    return this.#call(async (api) => readOrderStatus(await api.get(`/api/payments/orders/${encodeURIComponent(orderNo)}`)));
  }

  async #call<T>(run: (api: ApiClient) => Promise<T>): Promise<T> {
    try {
      return await run(this.#client());
    } catch (err) {
      throw BillingException.from(err);
    }
  }
}

let single: BillingClient | null = null;

/** The one billing client, made on first use. */
export function getBillingClient(): BillingClient {
  single ??= new BillingClient();
  return single;
}
