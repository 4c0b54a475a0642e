// The parts of context compaction and persisted tool results that the engine
// and the tool pipeline call. Their implementations are handed in at assembly;
// without them the engine neither compacts nor persists large results.

import type { ChatMessage } from "./messages";
import type { Conversation } from "./conversation";
import type { CompactionEvent } from "./engine_events";

export interface SummaryResult {
  success: boolean;
  /** The new history, on success. */
  messages?: ChatMessage[];
  replacedCount?: number;
  summaryChars?: number;
  /** On failure. */
  error?: string;
}

export interface SummaryCompactor {
  summarize(args: { messages: ChatMessage[] }): Promise<SummaryResult>;
}

export interface PersistResult {
  filePath: string;
  totalChars: number;
  preview: string;
  hasMore: boolean;
  /** The characters the file holds, when the result was longer than may be persisted. */
  storedChars?: number;
}

export interface ToolResultStorage {
  persist(args: { conversationId: string; toolUseId: string; content: string }): Promise<PersistResult>;
  buildPreviewMessage(result: PersistResult): string;
}

export interface CompactionSettings {
  compactor: SummaryCompactor;
  snipThresholdFraction: number;
  summaryThresholdFraction: number;
  maxCompactionFailures: number;
}

/**
 * The compaction check run at the start of every step: it may replace the
 * conversation's messages and yields its compaction events.
 */
export type MaybeCompact = (
  conversation: Conversation,
  window: number,
  settings: CompactionSettings,
) => AsyncIterable<CompactionEvent>;

/** The model catalog's view of context windows (never fetches). */
export interface ContextWindowSource {
  getContextWindowCached(modelId: string): number | undefined | null;
}

/** Window sizes known without the catalog. */
export const KNOWN_CONTEXT_WINDOWS: Readonly<Record<string, number>> = {
  "deepseek-v4-flash": 1_000_000,
  "deepseek-v4-pro": 1_000_000,
  "deepseek-chat": 1_000_000,
  "deepseek-reasoner": 1_000_000,
  "gpt-4o": 128_000,
  "gpt-4o-mini": 128_000,
};

/** The catalog's window for the model, else the built-in table, else the fallback. */
export function resolveContextWindow(modelId: string, catalog: ContextWindowSource | undefined, fallback: number): number {
  const cached = catalog?.getContextWindowCached(modelId);
  if (typeof cached === "number" && cached > 0) return cached;
  return KNOWN_CONTEXT_WINDOWS[modelId] ?? fallback;
}
