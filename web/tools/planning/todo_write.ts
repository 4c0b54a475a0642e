// `todo_write`: replaces the conversation's todo list shown above the chat input.
import { z } from "zod";
import { toolEvents, type Tool } from "../../engine/tool";
import { getTodoStore, type TodoItem, type TodoStatus, type TodoStore } from "./todo_store";

const STATUS_LABELS: Record<TodoStatus, string> = { pending: "待做", in_progress: "进行中", completed: "已完成" };

const DESCRIPTION = `Keep a short todo list for a multi-step task; the user sees it above the chat input.
Every call replaces the whole list (an empty array clears it). Keep exactly one item in_progress while you work, and mark items completed as soon as they are done.

## When NOT to use
- Single-step or trivial tasks.
- Purely conversational answers.`;

const inputSchema = z.object({
  todos: z
    .array(
      z.object({
        content: z.string().describe("任务描述，命令式短句"),
        status: z.enum(["pending", "in_progress", "completed"]).describe("pending / in_progress / completed"),
        activeForm: z.string().optional().describe("进行中时 UI 显示的现在分词（可选）"),
      }),
    )
    .describe("完整 Todo 列表（全量替换，空数组=清空）"),
});

/** The checked list, or the text of the first problem. */
export function checkTodos(value: unknown): TodoItem[] | string {
  if (!Array.isArray(value)) return "todos 必须是数组";
  const out: TodoItem[] = [];
  for (const entry of value as unknown[]) {
    if (typeof entry !== "object" || entry === null || Array.isArray(entry)) return "todos 每项必须是对象";
    const e = entry as Record<string, unknown>;
    const content = typeof e.content === "string" ? e.content.trim() : "";
    if (!content) return "每个 todo 的 content 不能为空";
    if (e.status !== "pending" && e.status !== "in_progress" && e.status !== "completed") {
      return `status 必须是 pending / in_progress / completed，收到: ${String(e.status)}`;
    }
    const activeForm = typeof e.activeForm === "string" ? e.activeForm.trim() : "";
    out.push(activeForm ? { content, status: e.status, activeForm } : { content, status: e.status });
  }
  return out;
}

export function formatTodos(todos: readonly TodoItem[]): string {
  if (todos.length === 0) return "Todo 列表已清空。";
  const active = todos.filter((t) => t.status === "in_progress").length;
  const lines = todos.map((t) => `- [${STATUS_LABELS[t.status]}] ${t.content}${t.activeForm ? `（${t.activeForm}）` : ""}`);
  return [`Todo 列表已更新（共 ${todos.length} 项，${active} 条进行中）：`, ...lines].join("\n");
}

export function createTodoWriteTool(store: TodoStore = getTodoStore()): Tool {
  return {
    name: "todo_write",
    description: DESCRIPTION,
    inputSchema,
    isConcurrencySafe: false,
    isDestructive: false,
    maxResultChars: 2000,
    requiresApproval: () => Promise.resolve(false),
    call(input, ctx) {
      const todos = checkTodos(input.todos);
      if (typeof todos === "string") return toolEvents({ type: "final", content: todos, isError: true });
      store.set(ctx.conversationId, todos);
      return toolEvents({ type: "final", content: formatTodos(todos), isError: false });
    },
  };
}
