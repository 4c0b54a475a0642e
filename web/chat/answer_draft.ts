// The answer of a turn while it streams, kept in the database as it grows, so a
// program that dies mid-answer leaves what was shown. One row per answer: written
// at most every second (or sooner once enough new text has come), marked as cut
// short until the engine's own message for it takes the row over. A turn that
// ends without that message (an error mid-answer, a killed host) keeps the row.
import { newChatMessageId } from "../engine/ids";
import { messageToColumns, type ChatMessage } from "../engine/messages";

/** The shortest time between two writes of the same draft. */
export const DRAFT_SAVE_INTERVAL_MS = 1000;
/** New characters that are written without waiting for the interval. */
export const DRAFT_SAVE_CHARS = 4000;

/** The columns of a stored message as the chat service writes them. */
export type DraftColumns = ReturnType<typeof messageToColumns>;

export interface DraftStore {
  /** Writes the draft's row: inserted at the conversation's next position the first time, updated in place afterwards. */
  save(columns: DraftColumns, first: boolean): Promise<void>;
  /** Stores the engine's message in the draft's row (or as a new row when the draft row is not there). */
  replace(draftId: string, message: ChatMessage): Promise<void>;
}

export interface AnswerDraftOptions {
  intervalMs?: number;
  saveChars?: number;
  now?: () => number;
}

export class AnswerDraft {
  readonly #store: DraftStore;
  readonly #intervalMs: number;
  readonly #saveChars: number;
  readonly #now: () => number;
  #text = "";
  #reasoning = "";
  /** The row of the current answer, once a write of it was issued. */
  #rowId: string | null = null;
  #savedChars = 0;
  #lastSave = Number.NEGATIVE_INFINITY;
  #timer: ReturnType<typeof setTimeout> | null = null;
  /** The write in flight, if any; writes of one draft never overlap. */
  #writing: Promise<void> | null = null;

  constructor(store: DraftStore, options: AnswerDraftOptions = {}) {
    this.#store = store;
    this.#intervalMs = options.intervalMs ?? DRAFT_SAVE_INTERVAL_MS;
    this.#saveChars = options.saveChars ?? DRAFT_SAVE_CHARS;
    this.#now = options.now ?? Date.now;
  }

  appendText(text: string): void {
    this.#text += text;
    this.#schedule();
  }

  appendReasoning(text: string): void {
    this.#reasoning += text;
    this.#schedule();
  }

  /** The engine's message for the answer: it takes the draft's row, and the next answer starts a new draft. */
  async settle(message: ChatMessage): Promise<void> {
    this.#cancelTimer();
    if (this.#writing) await this.#writing.catch(() => undefined);
    const rowId = this.#rowId;
    this.#reset();
    await this.#store.replace(rowId ?? "", message);
  }

  /** Writes what has not been written yet (the turn ends without a message for the answer). */
  async flush(): Promise<void> {
    this.#cancelTimer();
    if (this.#writing) await this.#writing.catch(() => undefined);
    if (this.#pending()) await this.#write();
  }

  #pending(): boolean {
    return this.#text.length + this.#reasoning.length > this.#savedChars;
  }

  #schedule(): void {
    if (this.#writing || !this.#pending()) return;
    const unsaved = this.#text.length + this.#reasoning.length - this.#savedChars;
    const wait = this.#lastSave + this.#intervalMs - this.#now();
    if (wait <= 0 || unsaved >= this.#saveChars) {
      this.#cancelTimer();
      void this.#write();
      return;
    }
    if (this.#timer !== null) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#schedule();
    }, wait);
  }

  #write(): Promise<void> {
    const first = this.#rowId === null;
    this.#rowId ??= newChatMessageId();
    const message: ChatMessage = { id: this.#rowId, role: "assistant", content: this.#text, interrupted: true };
    if (this.#reasoning !== "") message.reasoningContent = this.#reasoning;
    this.#savedChars = this.#text.length + this.#reasoning.length;
    this.#lastSave = this.#now();
    const writing = this.#store
      .save(messageToColumns(message), first)
      .catch((err: unknown) => console.warn("[chat] 回答草稿保存失败:", err))
      .finally(() => {
        if (this.#writing === writing) this.#writing = null;
        this.#schedule();
      });
    this.#writing = writing;
    return writing;
  }

  #cancelTimer(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  #reset(): void {
    this.#text = "";
    this.#reasoning = "";
    this.#rowId = null;
    this.#savedChars = 0;
  }
}
