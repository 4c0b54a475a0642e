// The conversation's todo list above the composer: its first five items in one
// wrapping line, and how many more there are.
import { Check, Circle, Loader } from "lucide-react";
import { useSyncExternalStore } from "react";
import { getTodoStore, type TodoItem, type TodoStore } from "../../tools/planning/todo_store";

export const TODO_STRIP_SHOWN = 5;

export interface TodoStripProps {
  conversationId: string | undefined;
  /** The todo store; the process's unless given. */
  store?: TodoStore;
}

function itemText(item: TodoItem): string {
  return item.status === "in_progress" && item.activeForm ? item.activeForm : item.content;
}

function StatusIcon({ status }: { status: TodoItem["status"] }) {
  if (status === "completed") return <Check className="h-3.5 w-3.5 shrink-0 text-success" aria-label="已完成" />;
  if (status === "in_progress")
    return <Loader className="h-3.5 w-3.5 shrink-0 animate-pulse text-primary" aria-label="进行中" />;
  return <Circle className="h-3.5 w-3.5 shrink-0 text-muted-foreground" aria-label="待办" />;
}

export function TodoStrip({ conversationId, store = getTodoStore() }: TodoStripProps) {
  const todos = useSyncExternalStore(
    (listener) => store.subscribe(listener),
    () => store.get(conversationId),
  );
  if (todos.length === 0) return null;
  const shown = todos.slice(0, TODO_STRIP_SHOWN);
  const more = todos.length - shown.length;
  return (
    <div data-testid="todo-strip" className="mb-2 flex flex-wrap items-center gap-x-3 gap-y-1 px-1 text-xs">
      {shown.map((item, index) => (
        <span
          key={index}
          data-testid="todo-item"
          data-status={item.status}
          className={`inline-flex items-center gap-1 ${
            item.status === "completed"
              ? "text-muted-foreground line-through opacity-70"
              : item.status === "in_progress"
                ? "font-semibold text-foreground"
                : "text-foreground/80"
          }`}
        >
          <StatusIcon status={item.status} />
          <span className="max-w-[18em] truncate" title={itemText(item)}>
            {itemText(item)}
          </span>
        </span>
      ))}
      {more > 0 && <span className="text-muted-foreground">+{more} 项</span>}
    </div>
  );
}
