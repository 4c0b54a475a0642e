// The usage quota signal: a 402 reply of any request is read into a `QuotaInfo`
// and handed to every listener (the quota dialog), once per reply.

export interface QuotaInfo {
  window5hRemaining: number;
  window7dRemaining: number;
  tokenPackBalance: number;
  rmbToTokenRate: number;
  /** Time stamps, null when the reply carries none. */
  window5hResetsAt: string | null;
  window7dResetsAt: string | null;
  /** The reply's top-level `message`, when it is a text. */
  backendMessage: string | null;
}

export const DEFAULT_RMB_TO_TOKEN_RATE = 100_000;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function quotaNumber(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string") {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

function quotaText(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

/** Reads the parsed body of a 402 reply (null when it was no JSON). */
export function parseQuotaInfo(body: unknown): QuotaInfo {
  const data = isRecord(body) && isRecord(body.data) ? body.data : {};
  const rate = quotaNumber(data.rmbToTokenRate);
  return {
    window5hRemaining: quotaNumber(data.window5hRemaining),
    window7dRemaining: quotaNumber(data.window7dRemaining),
    tokenPackBalance: quotaNumber(data.tokenPackBalance),
    rmbToTokenRate: rate === 0 ? DEFAULT_RMB_TO_TOKEN_RATE : rate,
    window5hResetsAt: quotaText(data.window5hResetsAt),
    window7dResetsAt: quotaText(data.window7dResetsAt),
    backendMessage: isRecord(body) ? quotaText(body.message) : null,
  };
}

export type QuotaListener = (info: QuotaInfo) => void;

/** Listeners in the order of subscription. */
export class QuotaSignal {
  readonly #listeners: QuotaListener[] = [];

  subscribe(listener: QuotaListener): () => void {
    const entry: QuotaListener = (info) => listener(info);
    this.#listeners.push(entry);
    return () => {
      const at = this.#listeners.indexOf(entry);
      if (at >= 0) this.#listeners.splice(at, 1);
    };
  }

  /** Hands the record built from `body` to every listener; nothing here throws. */
  notify(body: unknown): void {
    let info: QuotaInfo;
    try {
      info = parseQuotaInfo(body);
    } catch (err) {
      console.warn("[auth] 解析 402 quota 失败:", err, "body=", body);
      return;
    }
    for (const listener of [...this.#listeners]) {
      try {
        const result: unknown = listener(info);
        if (result instanceof Promise) {
          result.catch((err: unknown) => console.warn("[QuotaExhausted] listener 抛错:", err));
        }
      } catch (err) {
        console.warn("[QuotaExhausted] listener 抛错:", err);
      }
    }
  }
}
