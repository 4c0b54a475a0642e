// The user's chosen model and reasoning depth, kept in local storage across
// restarts. A failing local storage is ignored: reading gives the defaults and
// writing does nothing.

export type ReasoningEffort = "off" | "high" | "max";

export interface ChatSettings {
  /** A model `id` of the catalog. */
  model: string;
  reasoningEffort: ReasoningEffort;
}

export const CHAT_SETTINGS_KEY = "kelvro.chat.settings";
export const DEFAULT_MODEL_ID = "deepseek-v4-flash";

export const DEFAULT_CHAT_SETTINGS: Readonly<ChatSettings> = Object.freeze({
  model: DEFAULT_MODEL_ID,
  reasoningEffort: "off",
});

/** The efforts in the order of the picker, with their labels. */
export const REASONING_EFFORTS: readonly { value: ReasoningEffort; label: string }[] = Object.freeze([
  { value: "off", label: "关闭" },
  { value: "high", label: "标准" },
  { value: "max", label: "深度" },
]);

/** Hint of the reasoning picker when the chosen model cannot reason. */
export const TEXT_NO_REASONING = "当前模型不支持深度思考";

export function reasoningEffortLabel(effort: ReasoningEffort): string {
  return REASONING_EFFORTS.find((e) => e.value === effort)?.label ?? "关闭";
}

export function isReasoningEffort(value: unknown): value is ReasoningEffort {
  return value === "off" || value === "high" || value === "max";
}

/** The reasoning record sent with a model request for an effort. */
export interface ReasoningRequest {
  enabled: boolean;
  effort: string;
  showTrace: boolean;
}

export function reasoningFor(effort: string): ReasoningRequest {
  return { enabled: effort !== "off", effort, showTrace: true };
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** Lays stored values over the defaults; values of the wrong kind fall back. */
export function parseChatSettings(text: string | null): ChatSettings {
  if (text === null) return { ...DEFAULT_CHAT_SETTINGS };
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return { ...DEFAULT_CHAT_SETTINGS };
  }
  const merged: Record<string, unknown> = {
    ...DEFAULT_CHAT_SETTINGS,
    ...(typeof stored === "object" && stored !== null && !Array.isArray(stored) ? stored : {}),
  };
  return {
    ...merged,
    model: typeof merged.model === "string" && merged.model !== "" ? merged.model : DEFAULT_MODEL_ID,
    reasoningEffort: isReasoningEffort(merged.reasoningEffort) ? merged.reasoningEffort : "off",
  };
}

export function loadChatSettings(): ChatSettings {
  let text: string | null;
  try {
    text = storage()?.getItem(CHAT_SETTINGS_KEY) ?? null;
  } catch {
    text = null;
  }
  return parseChatSettings(text);
}

export function saveChatSettings(settings: ChatSettings): void {
  try {
    storage()?.setItem(CHAT_SETTINGS_KEY, JSON.stringify(settings));
  } catch {
    // Ignored: the choice then lasts until the page reloads.
  }
}
