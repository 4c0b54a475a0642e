// The compaction check between the steps of a turn: from the snip threshold old
// tool outputs are folded into one-line markers; from the summary threshold, or
// when nothing could be folded, the older history is replaced by a summary.
import type { CompactionSettings, SummaryCompactor, SummaryResult } from "../compaction_types";
import type { Conversation } from "../conversation";
import type { CompactionEvent } from "../engine_events";
import type { ChatMessage } from "../messages";
import { errorMessage } from "../../shell/api/errors";

/** Tool outputs shorter than this stay as they are. */
export const SNIP_MIN_CHARS = 500;
/** The most recent tool messages are never folded. */
export const SNIP_KEEP_RECENT_TOOLS = 4;
const FOLD_PREFIX = "[已折叠的旧工具输出";

export function foldMarker(length: number): string {
  return `${FOLD_PREFIX} · 原长 ${length} 字符 · 上下文压缩时回收]`;
}

export interface SnipResult {
  messages: ChatMessage[];
  folded: number;
  freedChars: number;
}

/** Folds every old tool output of at least 500 characters (text contents only; blocks stay). */
export function snipMessages(messages: readonly ChatMessage[]): SnipResult {
  const toolPositions = messages.flatMap((m, i) => (m.role === "tool" ? [i] : []));
  const candidates = new Set(toolPositions.slice(0, Math.max(0, toolPositions.length - SNIP_KEEP_RECENT_TOOLS)));
  let folded = 0;
  let freedChars = 0;
  const out = messages.map((message, i) => {
    const content = message.content;
    if (!candidates.has(i) || typeof content !== "string") return message;
    if (content.length < SNIP_MIN_CHARS || content.startsWith(FOLD_PREFIX)) return message;
    folded += 1;
    freedChars += content.length;
    return { ...message, content: foldMarker(content.length) };
  });
  return { messages: out, folded, freedChars };
}

/**
 * Summarizes the conversation's messages. Success replaces them and clears the
 * failure count; a failure (a thrown error included) leaves them and counts one.
 */
export async function summarizeInto(conversation: Conversation, compactor: SummaryCompactor): Promise<SummaryResult> {
  let result: SummaryResult;
  try {
    result = await compactor.summarize({ messages: conversation.messages });
  } catch (err) {
    result = { success: false, error: errorMessage(err) };
  }
  if (result.success && result.messages) {
    conversation.messages = result.messages;
    conversation.compactionFailureCount = 0;
    return result;
  }
  conversation.compactionFailureCount += 1;
  return { ...result, success: false };
}

export async function* maybeCompact(
  conversation: Conversation,
  window: number,
  settings: CompactionSettings,
): AsyncGenerator<CompactionEvent> {
  const input = conversation.lastTurnInputTokens;
  if (input <= 0) return;
  if (input < Math.round(window * settings.snipThresholdFraction)) return;

  const before = conversation.messages.length;
  yield { type: "compaction_started", strategy: "snip", beforeMessages: before };
  const snipped = snipMessages(conversation.messages);
  if (snipped.folded > 0) {
    conversation.messages = snipped.messages;
    yield {
      type: "compaction_completed",
      strategy: "snip",
      beforeMessages: before,
      afterMessages: before,
      freedChars: snipped.freedChars,
      note: `清理了 ${snipped.folded} 条早期工具输出,估计释放 ${Math.round(snipped.freedChars / 4)} tokens`,
    };
    if (input < Math.round(window * settings.summaryThresholdFraction)) return;
  }

  const failures = conversation.compactionFailureCount;
  if (failures >= settings.maxCompactionFailures) {
    yield {
      type: "compaction_completed",
      strategy: "summary",
      beforeMessages: before,
      afterMessages: before,
      note: `已连续失败 ${failures} 次,停止自动压缩;可手动点顶栏"压缩"按钮,或新建对话`,
    };
    return;
  }

  yield { type: "compaction_started", strategy: "summary", beforeMessages: before };
  const result = await summarizeInto(conversation, settings.compactor);
  yield {
    type: "compaction_completed",
    strategy: "summary",
    beforeMessages: before,
    afterMessages: conversation.messages.length,
    note: result.success
      ? `把 ${result.replacedCount ?? 0} 条早期消息压缩成 ${result.summaryChars ?? 0} 字总结`
      : `压缩失败(第 ${conversation.compactionFailureCount} 次):${result.error || "未知"}`,
  };
}
