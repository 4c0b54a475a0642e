// The language models the user may chat with, as the backend lists them. Fetched
// at most once a day; when the backend cannot be asked, the built-in list of two
// models stands in (and is not kept, so the next call asks again).
import { getApiClient } from "../api/client";

export interface ModelInfo {
  /** Identifier sent with every model request. */
  id: string;
  provider: string;
  /** The provider's own model name. */
  vendorModel: string;
  /** Name shown in the model picker. */
  displayName: string;
  /** Price factor shown beside the name. */
  tokenCostMultiplier: number;
  supportsReasoning: boolean;
  supportedReasoningEfforts: string[];
  defaultReasoningEffort: string;
  supportsTools: boolean;
  supportsStreamingReasoning: boolean;
  supportsVision: boolean;
  /** Tokens of the context window, when the backend gives a number above 0. */
  contextWindow?: number;
}

export const CATALOG_TTL_MS = 86_400_000;
export const TEXT_EMPTY_CATALOG = "模型 catalog 为空";

export const FALLBACK_MODELS: readonly ModelInfo[] = Object.freeze([
  {
    id: "deepseek-v4-flash",
    provider: "deepseek",
    vendorModel: "deepseek-chat",
    displayName: "DeepSeek V4 Flash",
    tokenCostMultiplier: 1,
    supportsReasoning: false,
    supportedReasoningEfforts: ["off"],
    defaultReasoningEffort: "off",
    supportsTools: true,
    supportsStreamingReasoning: false,
    supportsVision: false,
    contextWindow: 1_000_000,
  },
  {
    id: "deepseek-v4-pro",
    provider: "deepseek",
    vendorModel: "deepseek-reasoner",
    displayName: "DeepSeek V4 Pro",
    tokenCostMultiplier: 12,
    supportsReasoning: true,
    supportedReasoningEfforts: ["off", "low", "medium", "high"],
    defaultReasoningEffort: "medium",
    supportsTools: true,
    supportsStreamingReasoning: true,
    supportsVision: false,
    contextWindow: 1_000_000,
  },
]);

/** A fresh copy of the built-in list (callers may change what they get). */
export function fallbackModels(): ModelInfo[] {
  return FALLBACK_MODELS.map((m) => ({ ...m, supportedReasoningEfforts: [...m.supportedReasoningEfforts] }));
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === "string" ? value : fallback;
}

/** Reads one entry of the backend's list; null when it has no usable `id`. */
export function parseModelInfo(entry: unknown): ModelInfo | null {
  if (!isRecord(entry)) return null;
  const id = entry.id;
  if (typeof id !== "string" || id === "") return null;
  const efforts = entry.supportedReasoningEfforts;
  const model: ModelInfo = {
    id,
    provider: textOr(entry.provider, ""),
    vendorModel: textOr(entry.vendorModel, ""),
    displayName: textOr(entry.displayName, id),
    tokenCostMultiplier: typeof entry.tokenCostMultiplier === "number" ? entry.tokenCostMultiplier : 1,
    supportsReasoning: entry.supportsReasoning === true,
    supportedReasoningEfforts: Array.isArray(efforts)
      ? efforts.filter((e): e is string => typeof e === "string")
      : ["off"],
    defaultReasoningEffort: textOr(entry.defaultReasoningEffort, "off"),
    supportsTools: entry.supportsTools === true,
    supportsStreamingReasoning: entry.supportsStreamingReasoning === true,
    supportsVision: entry.supportsVision === true,
  };
  const window = entry.contextWindow;
  if (typeof window === "number" && window > 0) model.contextWindow = window;
  return model;
}

/** Reads the payload of GET /api/models; anything but a list gives an empty list. */
export function parseModelList(payload: unknown): ModelInfo[] {
  if (!Array.isArray(payload)) return [];
  const out: ModelInfo[] = [];
  for (const entry of payload) {
    const model = parseModelInfo(entry);
    if (model) out.push(model);
  }
  return out;
}

/** What the catalog needs of the backend client. */
export interface CatalogSource {
  get(path: string): Promise<unknown>;
}

export interface ModelCatalogOptions {
  /** The client to ask; the single client unless given. */
  client?: () => CatalogSource;
  /** Milliseconds since the epoch. */
  now?: () => number;
}

export class ModelCatalogClient {
  readonly #client: () => CatalogSource;
  readonly #now: () => number;
  #cache: { models: ModelInfo[]; fetchedAt: number } | null = null;
  #inFlight: Promise<ModelInfo[]> | null = null;

  constructor(options: ModelCatalogOptions = {}) {
    this.#client = options.client ?? getApiClient;
    this.#now = options.now ?? Date.now;
  }

  /** The models the user may pick; never fails (the built-in list stands in). */
  list(): Promise<ModelInfo[]> {
    const cache = this.#cache;
    if (cache && this.#now() - cache.fetchedAt < CATALOG_TTL_MS) return Promise.resolve(cache.models);
    if (this.#inFlight) return this.#inFlight;
    const fetch = this.#fetch().finally(() => {
      if (this.#inFlight === fetch) this.#inFlight = null;
    });
    this.#inFlight = fetch;
    return fetch;
  }

  /** The context window of a model in the cached list; never fetches, never looks at the built-in list. */
  getContextWindowCached(modelId: string): number | undefined {
    return this.#cache?.models.find((m) => m.id === modelId)?.contextWindow;
  }

  async #fetch(): Promise<ModelInfo[]> {
    try {
      const payload = await this.#client().get("/api/models");
      const models = parseModelList(payload);
      if (models.length === 0) throw new Error(TEXT_EMPTY_CATALOG);
      this.#cache = { models, fetchedAt: this.#now() };
      return models;
    } catch (err) {
      console.warn("[ModelCatalogClient] 拉 /api/models 失败,用 fallback:", err);
      return fallbackModels();
    }
  }
}

let catalog: ModelCatalogClient | null = null;

/** The catalog over the single backend client, made on first use. */
export function getModelCatalog(): ModelCatalogClient {
  catalog ??= new ModelCatalogClient();
  return catalog;
}
