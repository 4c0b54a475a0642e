// Replaces the older part of a history by a summary the model writes; the last
// ten messages (moved on past tool results) stay as they are.
import type { SummaryCompactor as SummaryPort, SummaryResult } from "../compaction_types";
import { newEngineMessageId } from "../ids";
import { contentToText, type ChatMessage } from "../messages";
import type { AiProvider, AiStreamRequest } from "../stream_types";
import { errorMessage } from "../../shell/api/errors";

export const DEFAULT_SUMMARY_MODEL = "deepseek-v4-flash";
/** Messages kept verbatim. */
export const KEEP_RECENT = 10;
/** Reading stops once the summary is longer than this. */
export const SUMMARY_STOP_CHARS = 3000;
export const SUMMARY_MIN_CHARS = 20;
/** Each message's text in the transcript is cut to this. */
export const TRANSCRIPT_MESSAGE_CHARS = 2000;

export const TOO_FEW_MESSAGES_TEXT = "消息数太少（≤ KEEP_RECENT），无需 summary";
export const NO_CUT_POINT_TEXT = "找不到合适的切分点（最近段全是 tool）";
export const SUMMARY_TOO_SHORT_TEXT = "summary 输出过短，可能模型异常";
export const SUMMARY_REQUEST_PREFIX = "请按上面给的格式总结以下对话历史：";

export const SUMMARY_INSTRUCTIONS = `你是对话摘要助手。你的任务是把下面的对话历史压缩成一份结构化摘要,保留下一轮继续工作所需的全部关键信息。

输出 Markdown,使用以下标题,每个标题下用要点列出:
## 主题
(一到两句话说明用户的总体目标)
## 关键决策
## 已完成
## 待办 / 阻塞
## 重要事实 / 数据
(具体数字、文件路径、引用编号等)

要求:
- 用中文,总长不超过 800 字;
- 不要客套,不要开场白;
- 提炼要点,不要复述对话原文。`;

/** The transcript the model summarizes: one section per message, tool calls by name. */
export function summaryTranscript(messages: readonly ChatMessage[]): string {
  const lines: string[] = [];
  messages.forEach((message, i) => {
    lines.push(`### [${i + 1}] ${message.role}`);
    const text = contentToText(message.content);
    if (text !== "") {
      lines.push(text.length > TRANSCRIPT_MESSAGE_CHARS ? `${text.slice(0, TRANSCRIPT_MESSAGE_CHARS)}\n[…内容已截断]` : text);
    }
    for (const call of message.toolCalls ?? []) lines.push(`- 调用工具 \`${call.name}\``);
    lines.push("");
  });
  return lines.join("\n");
}

export interface SummaryCompactorOptions {
  aiProvider: AiProvider;
  summaryModelId?: string;
}

export class SummaryCompactor implements SummaryPort {
  readonly #provider: AiProvider;
  readonly summaryModelId: string;

  constructor(options: SummaryCompactorOptions) {
    this.#provider = options.aiProvider;
    this.summaryModelId = options.summaryModelId ?? DEFAULT_SUMMARY_MODEL;
  }

  async summarize({ messages }: { messages: ChatMessage[] }): Promise<SummaryResult> {
    if (messages.length <= KEEP_RECENT + 1) return { success: false, error: TOO_FEW_MESSAGES_TEXT };
    let cut = messages.length - KEEP_RECENT;
    while (cut < messages.length && messages[cut]!.role === "tool") cut += 1;
    if (cut >= messages.length) return { success: false, error: NO_CUT_POINT_TEXT };
    const older = messages.slice(0, cut);
    const kept = messages.slice(cut);

    const request: AiStreamRequest = {
      modelId: this.summaryModelId,
      systemPromptSections: [SUMMARY_INSTRUCTIONS],
      messages: [{ id: newEngineMessageId(), role: "user", content: `${SUMMARY_REQUEST_PREFIX}\n\n${summaryTranscript(older)}` }],
    };
    let summary = "";
    try {
      read: for await (const chunk of this.#provider.stream(request)) {
        switch (chunk.kind) {
          case "text":
            summary += chunk.text;
            if (summary.length > SUMMARY_STOP_CHARS) break read;
            break;
          case "stop":
            break read;
          case "error":
            return { success: false, error: `summary 模型报错: ${chunk.message}` };
          default:
            break;
        }
      }
    } catch (err) {
      return { success: false, error: errorMessage(err) };
    }
    summary = summary.trim();
    if (summary.length < SUMMARY_MIN_CHARS) return { success: false, error: SUMMARY_TOO_SHORT_TEXT };
    const head: ChatMessage = {
      id: newEngineMessageId(),
      role: "system",
      content: `## 历史对话摘要（自动压缩，原 ${older.length} 条消息）\n\n${summary}`,
    };
    return { success: true, messages: [head, ...kept], replacedCount: older.length, summaryChars: summary.length };
  }
}
