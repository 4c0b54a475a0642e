import type { ChatMessage } from "./messages";

/** A tool as offered to the model. */
export interface ToolDefinition {
  name: string;
  description: string;
  /** The tool's input schema as a JSON Schema object. */
  parametersJsonSchema: Record<string, unknown>;
}

export type ReasoningEffort = "off" | "high" | "max";

export interface ReasoningRequest {
  enabled: boolean;
  effort: string;
  showTrace?: boolean;
}

/** What callers hand to the provider. */
export interface AiStreamRequest {
  modelId: string;
  /** Already normalized by the caller where it needs that. */
  messages: ChatMessage[];
  tools?: ToolDefinition[];
  systemPromptSections?: string[];
  /** Used only when no sections are given. */
  systemPrompt?: string;
  temperature?: number;
  maxOutputTokens?: number;
  reasoning?: ReasoningRequest;
}

export type StreamChunk =
  | { kind: "text"; text: string }
  | { kind: "reasoning"; text: string; signature?: string }
  | { kind: "tool_call"; id: string; name: string | null; argumentsPartial: string | null }
  | { kind: "usage"; inputTokens: number; outputTokens: number; cacheReadTokens: number | null }
  | { kind: "stop"; reason: string }
  | { kind: "error"; code: string; message: string }
  | { kind: "stall"; elapsedSeconds: number }
  | { kind: "retry_notice"; attempt: number; maxAttempts: number; reason: string }
  | { kind: "__unknown__"; originalKind: string; json: unknown };

/** Codes of the error chunks that the provider itself produces. */
export type ProviderErrorCode =
  | "cancelled"
  | "auth_expired"
  | "quota_exhausted"
  | "bad_request"
  | "stream_timeout"
  | "network_error";

/** Anything that streams model answers (the engine takes this, `HttpAiProvider` is the one in use). */
export interface AiProvider {
  stream(request: AiStreamRequest, options?: { signal?: AbortSignal }): AsyncIterable<StreamChunk>;
}
