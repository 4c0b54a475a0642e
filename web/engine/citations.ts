// Numbered sources that tools register and answers cite as [^N].

export interface Citation {
  /** From 1, unique in its conversation. */
  id: number;
  title: string;
  /** A URL, a file or an item name. */
  source: string;
  snippet: string;
  relevance?: number;
  /** The tool call that produced it. */
  toolUseId?: string;
}

/** The citations of one conversation run. */
export class CitationStore {
  #nextId: number;
  readonly #byId = new Map<number, Citation>();

  constructor(nextId = 1) {
    this.#nextId = nextId;
  }

  get nextId(): number {
    return this.#nextId;
  }

  /** Returns the next number and moves past it. */
  allocate(): number {
    const id = this.#nextId;
    this.#nextId += 1;
    return id;
  }

  /** Stores the citation under its id, replacing one with the same id; `nextId` is not touched. */
  register(citation: Citation): void {
    this.#byId.set(citation.id, citation);
  }

  get(id: number): Citation | undefined {
    return this.#byId.get(id);
  }

  /** In insertion order (a replaced citation keeps its place). */
  get all(): Citation[] {
    return [...this.#byId.values()];
  }

  get length(): number {
    return this.#byId.size;
  }
}

// The process-wide slot that the Markdown renderer reads to resolve [^N] badges.
let current: { conversationId: string; store: CitationStore } | null = null;
const listeners = new Set<() => void>();

export function setCurrentCitationStore(conversationId: string, store: CitationStore): void {
  current = { conversationId, store };
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch (err) {
      console.warn("[citations] listener 抛错:", err);
    }
  }
}

/** The store of the slot, or nothing before the first `setCurrentCitationStore`. */
export function currentCitationStore(): CitationStore | undefined {
  return current?.store;
}

/** The slot with the conversation it belongs to. */
export function currentCitationSlot(): { conversationId: string; store: CitationStore } | undefined {
  return current ?? undefined;
}

export function subscribeCurrentCitationStore(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
