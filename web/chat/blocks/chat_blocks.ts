// The ordered display blocks of one conversation, filled live from the engine's
// events or rebuilt from the stored messages of a finished conversation.
import type { EngineEvent } from "../../engine/engine_events";
import { contentToText, reportDamage, type Attachment, type ChatMessage, type ContentBlock } from "../../engine/messages";
import {
  ErrorBlock,
  monotonicNow,
  NoticeBlock,
  TextBlock,
  ThinkingBlock,
  ToolCallBlock,
  UserBlock,
  type Block,
  type Clock,
  type ResultImage,
  type UserImage,
} from "./blocks";

export interface ChatBlocksOptions {
  /** Monotonic milliseconds for the thinking times (`performance.now()` by default). */
  now?: Clock;
  /** Locale of the thousands grouping in notices (the user's by default). */
  locale?: string;
}

/** The quiet note under a turn that the user stopped, when it is drawn from storage. */
export const STOPPED_NOTICE = "已停止";

/**
 * The note under a turn the program did not live to finish (it was closed or
 * died mid-turn), drawn from storage, and under an answer that an error cut off
 * mid-stream; also the result of its calls that never returned one.
 */
export const INTERRUPTED_NOTICE = "已中断";

const STOP_NOTICES: Readonly<Record<string, string>> = {
  cancelled: INTERRUPTED_NOTICE,
  timeout: "请求超时(60s/600s)。后端可能正忙,可稍后重试或检查网络。",
  max_turns: "已达本轮对话最大工具调用次数,AI 提前结束。建议新建对话或换种问法。",
};

function imagesOf(blocks: readonly ContentBlock[] | undefined): ResultImage[] {
  const out: ResultImage[] = [];
  for (const block of blocks ?? []) {
    if (block.type === "image") out.push({ mediaType: block.source.media_type, data: block.source.data });
  }
  return out;
}

function textsOf(blocks: readonly ContentBlock[]): string {
  return blocks
    .filter((b) => b.type === "text")
    .map((b) => b.text)
    .join("\n");
}

export class ChatBlocks {
  blocks: Block[] = [];
  readonly #toolIdByIndex = new Map<number, string>();
  #thinking: ThinkingBlock | undefined;
  #text: TextBlock | undefined;
  /** The running step has streamed answer text or reasoning that no finished message took over yet. */
  #answerOpen = false;
  readonly #now: Clock;
  readonly #numbers: Intl.NumberFormat;

  constructor(options: ChatBlocksOptions = {}) {
    this.#now = options.now ?? monotonicNow;
    this.#numbers = new Intl.NumberFormat(options.locale);
  }

  addUserMessage(text: string, messageId?: string, images?: UserImage[], files?: Attachment[]): UserBlock {
    const block = new UserBlock(text, messageId, images ?? [], files ?? []);
    this.blocks.push(block);
    return block;
  }

  /**
   * Sets or clears the failure mark of the user message with that id; the block
   * is replaced, so that its view draws again. Answers whether anything changed.
   */
  markUserFailed(messageId: string, failed: boolean): boolean {
    const i = this.blocks.findIndex((b) => b.kind === "user" && b.messageId === messageId);
    const block = this.blocks[i];
    if (block?.kind !== "user" || block.failed === failed) return false;
    this.blocks[i] = new UserBlock(block.text, block.messageId, block.images, block.files, failed);
    return true;
  }

  /**
   * A failed turn runs again from its user message: the blocks after that message
   * go and its failure mark with them; without the message in the list it is added.
   */
  resumeFromUserMessage(text: string, messageId: string, images?: UserImage[], files?: Attachment[]): void {
    const i = this.blocks.findIndex((b) => b.kind === "user" && b.messageId === messageId);
    if (i === -1) {
      this.addUserMessage(text, messageId, images, files);
      return;
    }
    const block = this.blocks[i] as UserBlock;
    this.blocks = this.blocks.slice(0, i);
    this.#toolIdByIndex.clear();
    this.#thinking = undefined;
    this.#text = undefined;
    this.#answerOpen = false;
    this.blocks.push(new UserBlock(block.text, block.messageId, block.images, block.files));
  }

  clear(): void {
    this.blocks = [];
    this.#answerOpen = false;
    this.#toolIdByIndex.clear();
    this.#thinking = undefined;
    this.#text = undefined;
  }

  /** The latest tool-call block of that id. */
  #toolById(id: string): ToolCallBlock | undefined {
    for (let i = this.blocks.length - 1; i >= 0; i--) {
      const block = this.blocks[i]!;
      if (block.kind === "tool_call" && block.toolUseId === id) return block;
    }
    return undefined;
  }

  #toolByIndex(index: number): ToolCallBlock | undefined {
    const id = this.#toolIdByIndex.get(index);
    return id === undefined ? undefined : this.#toolById(id);
  }

  #notice(text: string): void {
    this.blocks.push(new NoticeBlock(text));
  }

  #closeOpenBlocks(): void {
    if (this.#thinking && !this.#thinking.isComplete) this.#thinking.markComplete();
    if (this.#text && !this.#text.isComplete) this.#text.markComplete();
    this.#thinking = undefined;
    this.#text = undefined;
  }

  /** An error ends the step while its answer streams: what came stays, marked as cut off (as it is stored). */
  #markAnswerCut(): void {
    if (!this.#answerOpen) return;
    this.#answerOpen = false;
    this.#closeOpenBlocks();
    this.#notice(INTERRUPTED_NOTICE);
  }

  /**
   * Applies one event of a running turn; events that find no block change nothing. Answers
   * false for an event it does not draw (the list is as before).
   */
  consume(event: EngineEvent): boolean {
    switch (event.type) {
      case "content_block_start":
        if (event.blockType === "thinking") {
          this.#thinking = new ThinkingBlock(this.#now);
          this.blocks.push(this.#thinking);
        } else if (event.blockType === "text") {
          this.#text = new TextBlock();
          this.blocks.push(this.#text);
        }
        break;
      case "thinking_delta":
        this.#thinking?.append(event.text);
        if (event.text !== "") this.#answerOpen = true;
        break;
      case "text_delta":
        this.#text?.append(event.text);
        if (event.text !== "") this.#answerOpen = true;
        break;
      case "tool_use_start":
        this.#toolIdByIndex.set(event.index, event.id);
        this.blocks.push(new ToolCallBlock(event.id, event.name));
        break;
      case "tool_use_input_delta":
        this.#toolByIndex(event.index)?.appendArguments(event.partialJson);
        break;
      case "tool_use_input_done":
        // Only a finished answer reads its calls' arguments.
        this.#answerOpen = false;
        this.#toolByIndex(event.index)?.markInputComplete();
        break;
      case "tool_result_start":
        this.#toolById(event.toolUseId)?.markExecutionStarted();
        break;
      case "tool_result_progress":
        this.#toolById(event.toolUseId)?.consumeProgress(event.data);
        break;
      case "tool_result_done":
        this.#toolById(event.toolUseId)?.markResult(event.result, event.isError, imagesOf(event.resultBlocks));
        break;
      case "content_block_stop":
        if (this.#thinking && !this.#thinking.isComplete) {
          this.#thinking.markComplete();
          this.#thinking = undefined;
        } else if (this.#text && !this.#text.isComplete) {
          this.#text.markComplete();
          this.#text = undefined;
        }
        break;
      case "message_stop": {
        if (event.stopReason === "error") this.#markAnswerCut();
        this.#closeOpenBlocks();
        this.#answerOpen = false;
        const notice = STOP_NOTICES[event.stopReason];
        if (notice !== undefined) this.#notice(notice);
        break;
      }
      case "stream_error":
        this.#markAnswerCut();
        this.blocks.push(new ErrorBlock(event.code, event.message));
        break;
      case "stream_stalled":
        this.blocks.push(new ErrorBlock("stalled", `网络较慢,等待 ${event.elapsedSeconds}s 仍在生成中…`));
        break;
      case "retry_notice":
        this.#notice(`网络抖动,正在自动重连(第 ${event.attempt}/${event.maxAttempts} 次)…`);
        break;
      case "context_budget_warning": {
        const { currentInputTokens: used, softLimitTokens: limit } = event;
        const percent = Math.round((used / limit) * 100);
        this.#notice(
          `当前对话已使用约 ${percent}% 上下文(${this.#numbers.format(used)} / ${this.#numbers.format(limit)} tokens)。` +
            "继续追加可能让 AI 截断早期内容,建议[新建对话]开启新话题以获得更佳效果。",
        );
        break;
      }
      case "compaction_completed": {
        const base = event.strategy === "summary" ? "已总结早期对话" : "已清理旧工具输出";
        this.#notice(event.note ? `${base} · ${event.note}` : base);
        break;
      }
      case "max_tokens_extended":
        this.#answerOpen = false;
        // 0 marks an automatic continuation of a cut-off answer, which the reason names.
        this.#notice(
          event.newMaxTokens === 0 ? event.reason : `输出过长,已自动扩容到 ${Math.round(event.newMaxTokens / 1024)}K 重试`,
        );
        break;
      default:
        return false;
    }
    return true;
  }

  /**
   * Replaces the list by the blocks of stored messages; `attachments` maps a user
   * message id to its files. Called only while no turn of the conversation runs,
   * so a user message still marked pending belongs to a turn that never ended
   * (the program was closed or died): it shows as failed. A turn the user stopped
   * ends with a quiet note; a failed one whose answer an error cut off, with 已中断.
   */
  rebuildFromMessages(messages: readonly ChatMessage[], attachments: ReadonlyMap<string, Attachment[]> = new Map()): void {
    this.clear();
    let turn: ChatMessage["turnStatus"];
    let cutShort = false;
    let turnStart = 0;
    const endTurn = () => {
      // A turn still marked pending never ended: its calls without a result were cut
      // off with it (so were those of any turn, since none runs now).
      for (let i = turnStart; i < this.blocks.length; i++) {
        const block = this.blocks[i]!;
        if (block.kind === "tool_call" && !block.hasResult) block.markInterrupted(INTERRUPTED_NOTICE);
      }
      if (turn === "pending" || (turn === "failed" && cutShort)) this.#notice(INTERRUPTED_NOTICE);
      else if (turn !== "failed" && (turn === "stopped" || cutShort)) this.#notice(STOPPED_NOTICE);
      turn = undefined;
      cutShort = false;
    };
    for (const message of messages) {
      switch (message.role) {
        case "user":
          endTurn();
          turnStart = this.blocks.length;
          this.#rebuildUser(message, attachments.get(message.id) ?? []);
          turn = message.turnStatus;
          break;
        case "assistant":
          this.#rebuildAssistant(message);
          if (message.interrupted === true) cutShort = true;
          break;
        case "tool":
          this.#rebuildTool(message);
          break;
        default:
          break;
      }
    }
    endTurn();
  }

  #rebuildUser(message: ChatMessage, files: Attachment[]): void {
    const content = message.content;
    const failed = message.turnStatus === "failed" || message.turnStatus === "pending";
    const text = Array.isArray(content) ? textsOf(content) : contentToText(content);
    const images: UserImage[] = Array.isArray(content) ? imagesOf(content) : [];
    if (text !== "" || images.length > 0 || files.length > 0) {
      this.blocks.push(new UserBlock(text, message.id, images, [...files], failed));
    }
  }

  #rebuildAssistant(message: ChatMessage): void {
    if (message.reasoningContent) {
      const thinking = new ThinkingBlock();
      thinking.append(message.reasoningContent);
      thinking.markComplete();
      this.blocks.push(thinking);
    }
    const text = contentToText(message.content);
    if (text !== "") {
      const block = new TextBlock();
      block.append(text);
      block.markComplete();
      this.blocks.push(block);
    }
    for (const call of message.toolCalls ?? []) {
      const block = new ToolCallBlock(call.id, call.name);
      block.appendArguments(call.argumentsJson);
      block.markInputComplete();
      this.blocks.push(block);
    }
  }

  #rebuildTool(message: ChatMessage): void {
    if (message.toolCallId === undefined) return;
    const block = this.#toolById(message.toolCallId);
    if (!block) return;
    block.markExecutionStarted();
    const content = message.content;
    // The failure was already reported when the call ran; a redraw stays quiet.
    const isError = message.isError === true;
    if (Array.isArray(content)) block.restoreResult(textsOf(content), isError, imagesOf(content));
    else block.restoreResult(contentToText(content), isError);
  }
}

function isAttachment(value: unknown): value is Attachment {
  if (typeof value !== "object" || value === null) return false;
  const entry = value as Record<string, unknown>;
  return typeof entry.name === "string" && typeof entry.ext === "string" && typeof entry.absPath === "string";
}

/**
 * The file attachments of stored user messages by message id, for a rebuild: a
 * text that is not valid JSON, or not a non-empty list, contributes none; entries
 * that are not attachments are left out.
 */
export function attachmentsByMessageId(
  rows: Iterable<{ id: string; attachmentsJson?: string | null }>,
): Map<string, Attachment[]> {
  const out = new Map<string, Attachment[]>();
  for (const row of rows) {
    if (typeof row.attachmentsJson !== "string") continue;
    let parsed: unknown;
    try {
      parsed = JSON.parse(row.attachmentsJson);
    } catch {
      continue;
    }
    if (!Array.isArray(parsed)) continue;
    const files = parsed.filter(isAttachment).map(({ name, ext, absPath }) => ({ name, ext, absPath }));
    if (files.length < parsed.length) reportDamage(row.id, "attachments_json");
    if (files.length > 0) out.set(row.id, files);
  }
  return out;
}
