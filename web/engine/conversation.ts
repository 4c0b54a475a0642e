import { CitationStore } from "./citations";
import type { ChatMessage } from "./messages";

export interface DenialState {
  consecutiveDenials: number;
  totalDenials: number;
}

/** The engine's working object for one run. */
export interface Conversation {
  id: string;
  /** Oldest first; the engine appends to it and compaction replaces it whole. */
  messages: ChatMessage[];
  title: string;
  createdAt: number;
  updatedAt: number;
  totalInputTokens: number;
  totalOutputTokens: number;
  totalCacheReadTokens: number;
  lastTurnInputTokens: number;
  compactionFailureCount: number;
  budgetWarningEmitted: boolean;
  citationStore: CitationStore;
  /** Names of deferred tools loaded by `tool_search`. */
  discoveredTools: Set<string>;
  denialState: DenialState;
}

export interface ConversationInit {
  id: string;
  messages?: ChatMessage[];
  title?: string;
  createdAt?: number;
  updatedAt?: number;
  citationStore?: CitationStore;
}

export function createConversation(init: ConversationInit): Conversation {
  const now = Date.now();
  return {
    id: init.id,
    messages: init.messages ? [...init.messages] : [],
    title: init.title ?? "新对话",
    createdAt: init.createdAt ?? now,
    updatedAt: init.updatedAt ?? now,
    totalInputTokens: 0,
    totalOutputTokens: 0,
    totalCacheReadTokens: 0,
    lastTurnInputTokens: 0,
    compactionFailureCount: 0,
    budgetWarningEmitted: false,
    citationStore: init.citationStore ?? new CitationStore(1),
    discoveredTools: new Set<string>(),
    denialState: { consecutiveDenials: 0, totalDenials: 0 },
  };
}
