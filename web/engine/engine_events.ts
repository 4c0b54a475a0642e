import type { ContentBlock } from "./messages";

export type ToolPipelineEvent =
  | { type: "tool_result_start"; toolUseId: string; name: string }
  | { type: "tool_result_progress"; toolUseId: string; data: Record<string, unknown> }
  | { type: "tool_result_done"; toolUseId: string; result: string; isError: boolean; resultBlocks?: ContentBlock[] };

export type CompactionEvent =
  | { type: "compaction_started"; strategy: "snip" | "summary"; beforeMessages: number }
  | {
      type: "compaction_completed";
      strategy: "snip" | "summary";
      beforeMessages: number;
      afterMessages: number;
      freedChars?: number;
      note: string;
    };

/** What a run yields, in the order the kinds can occur. */
export type EngineEvent =
  | { type: "message_start" }
  | { type: "content_block_start"; index: number; blockType: "thinking" | "text" }
  | { type: "thinking_delta"; index: number; text: string }
  | { type: "text_delta"; index: number; text: string }
  | { type: "content_block_stop"; index: number }
  | { type: "tool_use_start"; index: number; name: string; id: string }
  | { type: "tool_use_input_delta"; index: number; partialJson: string }
  | { type: "tool_use_input_done"; index: number; input: unknown }
  | { type: "usage_report"; inputTokens: number; outputTokens: number; totalInputTokens: number; totalOutputTokens: number }
  | { type: "context_budget_warning"; currentInputTokens: number; softLimitTokens: number; usagePercent: number }
  | { type: "stream_stalled"; elapsedSeconds: number }
  | { type: "retry_notice"; attempt: number; maxAttempts: number; reason: string }
  | CompactionEvent
  | { type: "max_tokens_extended"; newMaxTokens: number; reason: string }
  | ToolPipelineEvent
  | { type: "stream_error"; code: string; message: string }
  | { type: "message_stop"; stopReason: string };
