// The balance, the rates and the usage history of the backend. Failures are the
// backend client's own errors.
import { getApiClient, type ApiClient } from "../api/client";
import { DEFAULT_RMB_TO_TOKEN_RATE } from "../api/quota";
import { isRecord, readInt, readList, readText, readTextOrNull } from "./numbers";

export interface UsageWindow {
  quota: number;
  used: number;
  remaining: number;
  resetsAt: string | null;
}

export interface UsageSnapshot {
  tierCode: string;
  tierExpiresAt: string | null;
  window5h: UsageWindow;
  window7d: UsageWindow;
  tokenPackBalance: number;
  lifetimeRecharged: number;
  lifetimeConsumed: number;
  /** Points per yuan. */
  rmbToTokenRate: number;
}

export interface LlmRate {
  model: string;
  inputPer1MToken: number;
  outputPer1MToken: number;
  cacheReadPer1MToken: number | null;
  cacheWritePer1MToken: number | null;
}

export interface UsageRates {
  rmbToTokenRate: number;
  llm: LlmRate[];
  image: { model: string; low: number; medium: number; high: number }[];
  webSearch: { provider: string; perCall: number }[];
  embedding: { model: string; per1MToken: number }[];
}

export interface DailyPoints {
  days: number;
  points: { date: string; tokenCost: number }[];
}

export interface ModelUsageRow {
  /** "llm", "image", "websearch", "embedding" or another text. */
  source: string;
  model: string;
  callCount: number;
  rawInputTokens: number;
  rawOutputTokens: number;
  cachedReadTokens: number;
  cachedWriteTokens: number;
  tokenCost: number;
}

export interface RowsByModel {
  days: number;
  rows: ModelUsageRow[];
}

export interface LlmDayPoint {
  date: string;
  cachedInput: number;
  uncachedInput: number;
  output: number;
}

export interface LlmByDay {
  days: number;
  models: { model: string; points: LlmDayPoint[] }[];
}

function asRecord(value: unknown): Record<string, unknown> {
  return isRecord(value) ? value : {};
}

function readRate(value: unknown): number {
  const rate = readInt(value);
  return rate === 0 ? DEFAULT_RMB_TO_TOKEN_RATE : rate;
}

function readWindow(value: unknown): UsageWindow {
  const r = asRecord(value);
  return { quota: readInt(r.quota), used: readInt(r.used), remaining: readInt(r.remaining), resetsAt: readTextOrNull(r.resetsAt) };
}

export function readUsageSnapshot(payload: unknown): UsageSnapshot {
  const r = asRecord(payload);
  const tier = asRecord(r.tier);
  const pack = asRecord(r.tokenPack);
  return {
    tierCode: typeof tier.code === "string" ? tier.code : "free",
    tierExpiresAt: readTextOrNull(tier.expiresAt),
    window5h: readWindow(r.window5h),
    window7d: readWindow(r.window7d),
    tokenPackBalance: readInt(pack.balance),
    lifetimeRecharged: readInt(pack.lifetimeRecharged),
    lifetimeConsumed: readInt(pack.lifetimeConsumed),
    rmbToTokenRate: readRate(r.rmbToTokenRate),
  };
}

/** The smaller of the two windows' remaining points, plus the pack balance. */
export function totalRemaining(s: UsageSnapshot): number {
  return Math.min(s.window5h.remaining, s.window7d.remaining) + s.tokenPackBalance;
}

/** `used` ÷ `quota` held between 0 and 1; 0 when the quota is 0 or less. */
export function usedFraction(w: UsageWindow): number {
  if (w.quota <= 0) return 0;
  return Math.min(1, Math.max(0, w.used / w.quota));
}

function readNullableInt(value: unknown): number | null {
  return value === null || value === undefined ? null : readInt(value);
}

export function readUsageRates(payload: unknown): UsageRates {
  const r = asRecord(payload);
  return {
    rmbToTokenRate: readRate(r.rmbToTokenRate),
    llm: readList(r.llm, (e) => ({
      model: readText(e.model),
      inputPer1MToken: readInt(e.inputPer1MToken),
      outputPer1MToken: readInt(e.outputPer1MToken),
      cacheReadPer1MToken: readNullableInt(e.cacheReadPer1MToken),
      cacheWritePer1MToken: readNullableInt(e.cacheWritePer1MToken),
    })),
    image: readList(r.image, (e) => ({ model: readText(e.model), low: readInt(e.low), medium: readInt(e.medium), high: readInt(e.high) })),
    webSearch: readList(r.webSearch, (e) => ({ provider: readText(e.provider), perCall: readInt(e.perCall) })),
    embedding: readList(r.embedding, (e) => ({ model: readText(e.model), per1MToken: readInt(e.per1MToken) })),
  };
}

/** The reply's `days`, or the requested count when it has none. */
function readDays(r: Record<string, unknown>, requested: number): number {
  return r.days === undefined || r.days === null ? requested : readInt(r.days);
}

export function readDailyPoints(payload: unknown, requested: number): DailyPoints {
  const r = asRecord(payload);
  return { days: readDays(r, requested), points: readList(r.points, (p) => ({ date: readText(p.date), tokenCost: readInt(p.tokenCost) })) };
}

export function readRowsByModel(payload: unknown, requested: number): RowsByModel {
  const r = asRecord(payload);
  return {
    days: readDays(r, requested),
    rows: readList(r.rows, (e) => ({
      source: readText(e.source),
      model: readText(e.model),
      callCount: readInt(e.callCount),
      rawInputTokens: readInt(e.rawInputTokens),
      rawOutputTokens: readInt(e.rawOutputTokens),
      cachedReadTokens: readInt(e.cachedReadTokens),
      cachedWriteTokens: readInt(e.cachedWriteTokens),
      tokenCost: readInt(e.tokenCost),
    })),
  };
}

export function readLlmByDay(payload: unknown, requested: number): LlmByDay {
  const r = asRecord(payload);
  return {
    days: readDays(r, requested),
    models: readList(r.models, (m) => ({
      model: readText(m.model),
      points: readList(m.points, (p) => ({
        date: readText(p.date),
        cachedInput: readInt(p.cachedInput),
        uncachedInput: readInt(p.uncachedInput),
        output: readInt(p.output),
      })),
    })),
  };
}

export const DEFAULT_USAGE_DAYS = 15;

export interface UsageClientOptions {
  client?: () => ApiClient;
}

export class UsageClient {
  readonly #client: () => ApiClient;

  constructor(options: UsageClientOptions = {}) {
    this.#client = options.client ?? getApiClient;
  }

  async getSnapshot(): Promise<UsageSnapshot> {
    return readUsageSnapshot(await this.#client().get("/api/usage"));
  }

  async getRates(): Promise<UsageRates> {
    return readUsageRates(await this.#client().get("/api/usage/rates"));
  }

  async getTimeseries(days = DEFAULT_USAGE_DAYS): Promise<DailyPoints> {
    return readDailyPoints(await this.#client().get(`/api/usage/timeseries?days=${days}`), days);
  }

  async getByModel(days = DEFAULT_USAGE_DAYS): Promise<RowsByModel> {
    return readRowsByModel(await this.#client().get(`/api/usage/by-model?days=${days}`), days);
  }

  async getLlmByDay(days = DEFAULT_USAGE_DAYS): Promise<LlmByDay> {
    return readLlmByDay(await this.#client().get(`/api/usage/llm-by-day?days=${days}`), days);
  }
}

let single: UsageClient | null = null;

/** The one usage client, made on first use. */
export function getUsageClient(): UsageClient {
  single ??= new UsageClient();
  return single;
}
