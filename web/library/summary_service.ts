// Asks the model for a short summary of each queued item, one after another.
// Failures never throw: they are written into the summary text with the status
// "failed".
import { errorMessage } from "../shell/api/errors";
import type { AiProvider, AiStreamRequest } from "../engine/stream_types";
import type { LibraryRepo } from "./library_repo";
import { ItemQueue } from "./work_queue";

export const DEFAULT_SUMMARY_MODEL = "deepseek-v4-flash";
export const DEFAULT_SUMMARY_INPUT_CHARS = 8000;
export const SUMMARY_TEMPERATURE = 0.3;
export const SUMMARY_MAX_OUTPUT_TOKENS = 300;

export const TEXT_NO_BODY = "(无可摘要正文)";
export const TEXT_EMPTY_ANSWER = "(AI 未返回内容)";

type SummaryRepo = Pick<LibraryRepo, "getItem" | "getExtractedText" | "updateSummary">;

/** The user message that asks for an item's summary. */
export function summaryPrompt(displayName: string, input: string): string {
  return [
    "请为下面这份资料写一段简短摘要(80-150 字),让老师快速判断它讲的是什么、能用在什么场景。",
    "要求:",
    "- 不要用“本文介绍了…”“这份资料主要讲述…”之类的套话开头,直接说内容",
    "- 不要分点;写一段话",
    "- 中文输出",
    "- 直接给摘要,不带前后说明",
    "",
    `文件名:${displayName}`,
    "正文:",
    input,
  ].join("\n");
}

/** The text itself, or its first `max` characters with a note of how many were left out. */
export function summaryInput(text: string, max: number): string {
  if (text.length <= max) return text;
  return `${text.slice(0, max)}\n\n[...后续 ${text.length - max} 字省略]`;
}

export class SummaryService {
  readonly #provider: AiProvider;
  readonly #repo: SummaryRepo;
  readonly #model: string;
  readonly #maxInputChars: number;
  readonly #queued = new Map<string, Promise<void>>();
  readonly #queue = new ItemQueue("SummaryService", (id) => this.#summarize(id));

  constructor(
    provider: AiProvider,
    repo: SummaryRepo,
    model: string = DEFAULT_SUMMARY_MODEL,
    maxInputChars: number = DEFAULT_SUMMARY_INPUT_CHARS,
  ) {
    this.#provider = provider;
    this.#repo = repo;
    this.#model = model;
    this.#maxInputChars = maxInputChars;
  }

  /** Queues an item; its summary is cleared to "pending" first. An id already waiting is left as it is. */
  enqueue(itemId: string): void {
    if (this.#queue.waiting.includes(itemId)) return;
    const reset = this.#repo.updateSummary({ itemId, summary: null, status: "pending" }).catch((err: unknown) => {
      console.warn(`[SummaryService] item=${itemId} 置为 pending 失败:`, err);
    });
    this.#queued.set(itemId, reset);
    this.#queue.add(itemId);
  }

  whenIdle(): Promise<void> {
    return this.#queue.whenIdle();
  }

  async #summarize(itemId: string): Promise<void> {
    await this.#queued.get(itemId);
    this.#queued.delete(itemId);
    const item = await this.#repo.getItem(itemId);
    if (!item) return;
    const text = await this.#repo.getExtractedText(itemId);
    if (text === null || text.trim() === "") {
      await this.#repo.updateSummary({ itemId, summary: TEXT_NO_BODY, status: "failed" });
      return;
    }
    await this.#repo.updateSummary({ itemId, summary: null, status: "generating" });
    const request: AiStreamRequest = {
      modelId: this.#model,
      temperature: SUMMARY_TEMPERATURE,
      maxOutputTokens: SUMMARY_MAX_OUTPUT_TOKENS,
      messages: [{ id: "summary_user", role: "user", content: summaryPrompt(item.displayName, summaryInput(text, this.#maxInputChars)) }],
    };
    let answer = "";
    try {
      read: for await (const chunk of this.#provider.stream(request)) {
        switch (chunk.kind) {
          case "text":
            answer += chunk.text;
            break;
          case "stop":
            break read;
          case "error":
            await this.#repo.updateSummary({ itemId, summary: `AI 摘要失败:${chunk.message}`, status: "failed" });
            return;
          default:
            break;
        }
      }
    } catch (err) {
      await this.#repo.updateSummary({ itemId, summary: `AI 摘要异常:${errorMessage(err)}`, status: "failed" });
      return;
    }
    const summary = answer.trim();
    // The indexing failed for good meanwhile and failed the summary with its reason: that stays.
    if ((await this.#repo.getItem(itemId))?.summaryStatus === "failed") return;
    await this.#repo.updateSummary(
      summary === "" ? { itemId, summary: TEXT_EMPTY_ANSWER, status: "failed" } : { itemId, summary, status: "done" },
    );
  }
}
