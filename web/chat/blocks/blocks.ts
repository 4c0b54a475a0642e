// The display blocks of one conversation: mutable objects changed in place while a
// turn streams; the views re-render on the conversation's blocks version.
import type { Attachment } from "../../engine/messages";

/** A monotonic millisecond clock. */
export type Clock = () => number;

export const monotonicNow: Clock = () => performance.now();

/** An image the user sent with a message; rebuilt messages carry no name. */
export interface UserImage {
  mediaType: string;
  /** Base64. */
  data: string;
  name?: string;
}

export interface ResultImage {
  mediaType: string;
  data: string;
}

/** The most the live progress tail of a tool call keeps, in UTF-16 code units. */
export const PROGRESS_TAIL_CAP = 1024;

const FAIL_ARGS_CAP = 200;
const FAIL_RESULT_CAP = 1500;

export class UserBlock {
  readonly kind = "user";
  readonly isComplete = true;
  constructor(
    public text: string,
    public messageId: string | undefined,
    public images: UserImage[],
    public files: Attachment[],
    /** The turn of this message failed (or never ended); it can be run again. */
    public readonly failed = false,
  ) {}
}

abstract class StreamedText {
  text = "";
  isComplete = false;

  append(text: string): void {
    this.text += text;
  }

  markComplete(): void {
    this.isComplete = true;
  }
}

export class TextBlock extends StreamedText {
  readonly kind = "text";
}

export class ThinkingBlock extends StreamedText {
  readonly kind = "thinking";
  isCollapsed = true;
  startedAt: number | undefined;
  endedAt: number | undefined;

  /** Without a clock (a rebuilt block) the block keeps no times. */
  constructor(private readonly clock?: Clock) {
    super();
    this.startedAt = clock?.();
  }

  get durationMs(): number | undefined {
    if (this.startedAt === undefined || this.endedAt === undefined) return undefined;
    return Math.max(0, this.endedAt - this.startedAt);
  }

  /** Completes the block and folds it again, even when the user opened it meanwhile. */
  override markComplete(): void {
    super.markComplete();
    this.endedAt = this.clock?.();
    this.isCollapsed = true;
  }
}

function cut(text: string, cap: number, suffix: (length: number) => string): string {
  return text.length <= cap ? text : text.slice(0, cap) + suffix(text.length);
}

export class ToolCallBlock {
  readonly kind = "tool_call";
  arguments_ = "";
  result: string | undefined;
  resultImages: ResultImage[] = [];
  isError = false;
  progressTail = "";
  statusLabel: string | undefined;
  #inputComplete = false;
  #executionStarted = false;

  constructor(
    public readonly toolUseId: string,
    public readonly name: string,
  ) {}

  get isInputComplete(): boolean {
    return this.#inputComplete;
  }

  get isExecuting(): boolean {
    return this.#inputComplete && this.#executionStarted && !this.hasResult;
  }

  get hasResult(): boolean {
    return this.result !== undefined;
  }

  get isComplete(): boolean {
    return this.hasResult;
  }

  appendArguments(text: string): void {
    this.arguments_ += text;
  }

  markInputComplete(): void {
    this.#inputComplete = true;
  }

  markExecutionStarted(): void {
    this.#executionStarted = true;
  }

  markResult(result: string, isError: boolean, images?: ResultImage[]): void {
    this.restoreResult(result, isError, images);
    if (isError) {
      const args = cut(this.arguments_, FAIL_ARGS_CAP, (n) => `…(${n})`);
      const shown = cut(result, FAIL_RESULT_CAP, (n) => `…(原长 ${n})`);
      console.warn(`[tool-fail] name=${this.name} id=${this.toolUseId}\n  args=${args}\n  result=${shown}`);
    }
  }

  /** A call that never returned (its turn was cut off): shown as failed with the reason, never as running. */
  markInterrupted(reason: string): void {
    this.#inputComplete = true;
    this.restoreResult(reason, true);
  }

  /** Sets a result read back from storage: the same fields, without the failure warning. */
  restoreResult(result: string, isError: boolean, images?: ResultImage[]): void {
    this.result = result;
    this.isError = isError;
    if (images && images.length > 0) this.resultImages = [...images];
  }

  /** Reads one progress record of a sidecar tool; anything else changes nothing. */
  consumeProgress(data: unknown): void {
    if (typeof data !== "object" || data === null || Array.isArray(data)) return;
    const record = data as Record<string, unknown>;
    if (typeof record.phase !== "string") return;
    switch (record.phase) {
      case "stdout":
      case "stderr":
        if (typeof record.text === "string") this.#appendTail(record.text);
        break;
      case "user": {
        const payload = record.payload;
        if (payload === undefined) break;
        this.#appendTail(`[user] ${typeof payload === "string" ? payload : JSON.stringify(payload)}\n`);
        break;
      }
      case "exec_start":
        this.statusLabel = "执行中...";
        break;
      case "missing_pip":
        if (typeof record.pip_name === "string") this.statusLabel = `装包中:${record.pip_name}`;
        break;
      default:
        break;
    }
  }

  #appendTail(text: string): void {
    if (text === "") return;
    const tail = this.progressTail + text;
    this.progressTail = tail.length > PROGRESS_TAIL_CAP ? tail.slice(tail.length - PROGRESS_TAIL_CAP) : tail;
  }
}

export class ErrorBlock {
  readonly kind = "error";
  readonly isComplete = true;
  constructor(
    public readonly code: string,
    public readonly message: string,
  ) {}
}

export class NoticeBlock {
  readonly kind = "notice";
  readonly isComplete = true;
  constructor(public readonly text: string) {}
}

export type Block = UserBlock | TextBlock | ThinkingBlock | ToolCallBlock | ErrorBlock | NoticeBlock;
export type BlockKind = Block["kind"];
