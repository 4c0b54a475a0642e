// What the chat view shows about the turn of each conversation (streaming flag,
// statistics, error, scroll position) and the cancel handle of that turn, shared
// by the chat service that runs turns and the view that draws them. Every change
// replaces the conversation's state whole, so readers can compare by identity.

export interface TurnStats {
  /** Characters of answer text streamed this turn. */
  chars: number;
  /** Milliseconds from the turn's start to its first text. */
  ttftMs?: number;
  inputTokens?: number;
  outputTokens?: number;
  budgetWarning?: { currentInputTokens: number; softLimitTokens: number };
  stopReason?: string;
  /** Duration of the turn. */
  totalMs?: number;
}

export interface StreamState {
  streaming: boolean;
  /** Raised whenever the conversation's displayed blocks change. */
  blocksVersion: number;
  stats: TurnStats | null;
  error: string | null;
  /** The view's scroll offset when it last left this conversation. */
  scrollTop: number;
  /** Whether the view was following the end then. */
  isAtBottom: boolean;
  /** From the user's press to the end of the turn. */
  isSending: boolean;
}

/** The cancel handle of a running turn. */
export interface TurnController {
  abort(reason?: unknown): void;
}

export const DEFAULT_STREAM_STATE: Readonly<StreamState> = Object.freeze({
  streaming: false,
  blocksVersion: 0,
  stats: null,
  error: null,
  scrollTop: 0,
  isAtBottom: true,
  isSending: false,
});

type Listener = () => void;

export class StreamStateStore {
  #states: ReadonlyMap<string, StreamState> = new Map();
  readonly #listeners = new Set<Listener>();
  readonly #controllers = new Map<string, TurnController>();
  readonly #turnStarts = new Map<string, number>();
  readonly #streamedChars = new Map<string, number>();
  #holds = 0;
  #untold = false;

  /** The conversation's state, or the default for an id never seen (or empty). */
  getStreamState(conversationId: string): StreamState {
    return this.#states.get(conversationId) ?? DEFAULT_STREAM_STATE;
  }

  /** Lays `fields` over the current state and tells every subscriber (once the store is no longer held). */
  patchStreamState(conversationId: string, fields: Partial<StreamState>): void {
    const next = new Map(this.#states);
    next.set(conversationId, { ...this.getStreamState(conversationId), ...fields });
    this.#states = next;
    if (this.#holds > 0) this.#untold = true;
    else this.#tell();
  }

  /**
   * Holds the subscribers' news: changes made until the answered release is called are read
   * at once by `getStreamState` but told only then, once. Holds nest; a second release does
   * nothing.
   */
  hold(): () => void {
    this.#holds += 1;
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      this.#holds -= 1;
      if (this.#holds > 0 || !this.#untold) return;
      this.#untold = false;
      this.#tell();
    };
  }

  #tell(): void {
    for (const listener of [...this.#listeners]) {
      try {
        listener();
      } catch (err) {
        console.error("[StreamState] subscriber failed:", err);
      }
    }
  }

  /** Subscribers are not told which conversation changed. Returns the removal. */
  subscribeStreamState(listener: Listener): () => void {
    const entry: Listener = () => listener();
    this.#listeners.add(entry);
    return () => {
      this.#listeners.delete(entry);
    };
  }

  bumpBlocksVersion(conversationId: string): void {
    this.patchStreamState(conversationId, { blocksVersion: this.getStreamState(conversationId).blocksVersion + 1 });
  }

  saveScrollPosition(conversationId: string, scrollTop: number, isAtBottom: boolean): void {
    this.patchStreamState(conversationId, { scrollTop, isAtBottom });
  }

  /** Stores the turn's controller; a different one already stored is cancelled first. */
  registerTurnController(conversationId: string, controller: TurnController): void {
    const previous = this.#controllers.get(conversationId);
    if (previous && previous !== controller) previous.abort();
    this.#controllers.set(conversationId, controller);
  }

  /** Removes the stored controller only when it is this one. */
  releaseTurnController(conversationId: string, controller: TurnController): void {
    if (this.#controllers.get(conversationId) === controller) this.#controllers.delete(conversationId);
  }

  /** Cancels the stored controller, which stays stored until released. */
  cancelTurn(conversationId: string): void {
    this.#controllers.get(conversationId)?.abort();
  }

  /** `time` is a monotonic clock reading in milliseconds. */
  setTurnStart(conversationId: string, time: number): void {
    this.#turnStarts.set(conversationId, time);
  }

  getTurnStart(conversationId: string): number {
    return this.#turnStarts.get(conversationId) ?? 0;
  }

  resetStreamedChars(conversationId: string): void {
    this.#streamedChars.set(conversationId, 0);
  }

  addStreamedChars(conversationId: string, n: number): number {
    const total = (this.#streamedChars.get(conversationId) ?? 0) + n;
    this.#streamedChars.set(conversationId, total);
    return total;
  }
}

/** The process-wide store. */
export const streamStateStore = new StreamStateStore();

export const getStreamState = (id: string) => streamStateStore.getStreamState(id);
export const patchStreamState = (id: string, fields: Partial<StreamState>) => streamStateStore.patchStreamState(id, fields);
export const subscribeStreamState = (listener: () => void) => streamStateStore.subscribeStreamState(listener);
export const holdStreamState = () => streamStateStore.hold();
export const bumpBlocksVersion = (id: string) => streamStateStore.bumpBlocksVersion(id);
export const saveScrollPosition = (id: string, scrollTop: number, isAtBottom: boolean) =>
  streamStateStore.saveScrollPosition(id, scrollTop, isAtBottom);
export const registerTurnController = (id: string, controller: TurnController) =>
  streamStateStore.registerTurnController(id, controller);
export const releaseTurnController = (id: string, controller: TurnController) =>
  streamStateStore.releaseTurnController(id, controller);
export const cancelTurn = (id: string) => streamStateStore.cancelTurn(id);
export const setTurnStart = (id: string, time: number) => streamStateStore.setTurnStart(id, time);
export const getTurnStart = (id: string) => streamStateStore.getTurnStart(id);
export const resetStreamedChars = (id: string) => streamStateStore.resetStreamedChars(id);
export const addStreamedChars = (id: string, n: number) => streamStateStore.addStreamedChars(id, n);
