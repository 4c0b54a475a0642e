// The title of a new conversation, asked of the model after its first turn.
import { contentToText, type ChatMessage } from "./messages";
import type { AiProvider, AiStreamRequest } from "./stream_types";

export const DEFAULT_TITLE_MODEL = "deepseek-v4-flash";

export interface TitleGeneratorOptions {
  aiProvider: AiProvider;
  /** The chat service gives the conversation's chat model. */
  model?: string;
  maxConversationChars?: number;
  titleMinChars?: number;
  titleMaxChars?: number;
}

/** The conversation as the title prompt shows it: "用户:" and "AI:" lines, the last 1500 characters. */
export function titleConversationText(messages: readonly ChatMessage[], maxChars = 1500): string {
  const lines: string[] = [];
  for (const message of messages) {
    if (message.role === "tool" || message.role === "system") continue;
    const text = contentToText(message.content).trim();
    if (text === "") continue;
    lines.push(`${message.role === "user" ? "用户" : "AI"}:${text}`, "");
  }
  const joined = lines.join("\n");
  return joined.length > maxChars ? joined.slice(joined.length - maxChars) : joined;
}

export function titlePrompt(conversationText: string): string {
  return `请为下面这段用户与 AI 的对话生成一个简洁的标题,4-12 个汉字。
标题要体现用户的核心需求或话题,让用户在历史列表里一眼认出这段对话。
只输出 JSON(不要 Markdown 代码块,不要解释,不要任何前缀),格式:{"title": "..."}

好的例子:
- {"title": "竞品分析报告"}
- {"title": "数据清洗脚本"}
- {"title": "年终总结 PPT"}
- {"title": "论文检索与下载"}

不好的例子:
- {"title": "帮助"}(太宽泛)
- {"title": "关于如何使用 Python 编写一个能够自动清洗数据的脚本的讨论"}(太长)
- {"title": "用户询问数据清洗"}(没必要的"用户"前缀)
- {"title": "对话总结"}(套话)

──── 对话内容 ────
${conversationText}
──── 对话结束 ────

只输出一行 JSON:`;
}

/** The title in a model answer: JSON {"title": "..."}, possibly in a code fence; none otherwise. */
export function parseTitleAnswer(answer: string): string | null {
  let text = answer.trim();
  if (text.startsWith("```")) {
    const newline = text.indexOf("\n");
    text = newline === -1 ? "" : text.slice(newline + 1);
    if (text.trimEnd().endsWith("```")) text = text.trimEnd().slice(0, -3);
    text = text.trim();
  }
  const open = text.indexOf("{");
  const close = text.lastIndexOf("}");
  if (open === -1 || close < open) return null;
  let value: unknown;
  try {
    value = JSON.parse(text.slice(open, close + 1));
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const title = (value as { title?: unknown }).title;
  return typeof title === "string" ? title.trim() : null;
}

export class TitleGenerator {
  readonly #provider: AiProvider;
  readonly model: string;
  readonly #maxConversationChars: number;
  readonly #minChars: number;
  readonly #maxChars: number;

  constructor(options: TitleGeneratorOptions) {
    this.#provider = options.aiProvider;
    this.model = options.model ?? DEFAULT_TITLE_MODEL;
    this.#maxConversationChars = options.maxConversationChars ?? 1500;
    this.#minChars = options.titleMinChars ?? 2;
    this.#maxChars = options.titleMaxChars ?? 30;
  }

  /** A title, or none; never throws. */
  async generate(messages: readonly ChatMessage[]): Promise<string | null> {
    try {
      const conversationText = titleConversationText(messages, this.#maxConversationChars);
      if (conversationText.trim() === "") return null;
      const request: AiStreamRequest = {
        modelId: this.model,
        temperature: 0.3,
        messages: [{ id: "title_gen_user", role: "user", content: titlePrompt(conversationText) }],
      };
      let answer = "";
      for await (const chunk of this.#provider.stream(request)) {
        if (chunk.kind === "text") answer += chunk.text;
      }
      const title = parseTitleAnswer(answer);
      if (title === null || title.length < this.#minChars) return null;
      return title.length > this.#maxChars ? `${title.slice(0, this.#maxChars)}…` : title;
    } catch (err) {
      console.warn("[TitleGenerator] 生成失败:", err);
      return null;
    }
  }
}
