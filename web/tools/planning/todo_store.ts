// The todo list of each conversation, in memory for the life of the process. The
// chat page shows the current conversation's list above the input.

export type TodoStatus = "pending" | "in_progress" | "completed";

export interface TodoItem {
  content: string;
  status: TodoStatus;
  activeForm?: string;
}

export interface TodoStore {
  /** The conversation's list; one shared empty list for an unknown conversation or none. */
  get(conversationId: string | undefined): readonly TodoItem[];
  set(conversationId: string, todos: readonly TodoItem[]): void;
  subscribe(listener: () => void): () => void;
}

const EMPTY: readonly TodoItem[] = Object.freeze([]);

export function createTodoStore(): TodoStore {
  const lists = new Map<string, readonly TodoItem[]>();
  const listeners = new Set<() => void>();
  return {
    get: (conversationId) => (conversationId === undefined ? EMPTY : (lists.get(conversationId) ?? EMPTY)),
    set(conversationId, todos) {
      lists.set(conversationId, Object.freeze([...todos]));
      for (const listener of [...listeners]) {
        try {
          listener();
        } catch (err) {
          console.error("[TodoStore] listener 抛错:", err);
        }
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

const store = createTodoStore();

/** The process's todo store. */
export function getTodoStore(): TodoStore {
  return store;
}
