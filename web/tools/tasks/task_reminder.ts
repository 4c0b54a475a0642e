// The conversation's task list as a system reminder before every call of the
// model: the whole list while it is short, a digest with a warning once the
// model seems to use tasks as a database.
import type { ReminderSource } from "../../engine/turn_hooks";
import type { AgentTask, ReminderTaskStore } from "./task_repo";
import { taskLine } from "./task_tools";

export const REMINDER_MAX_TASKS = 50;
const DIGEST_PENDING = 20;
const DIGEST_COMPLETED = 5;

export interface TaskReminderItem {
  source: "task_list";
  text: string;
}

const newestBy = (tasks: AgentTask[], key: "createdAt" | "updatedAt", count: number) =>
  [...tasks].sort((a, b) => b[key] - a[key]).slice(0, count);

/** The reminder text of a conversation's tasks (in list order), or none without tasks. */
export function taskReminderText(tasks: readonly AgentTask[]): string | null {
  const n = tasks.length;
  if (n === 0) return null;
  const lines: string[] = [];
  if (n > REMINDER_MAX_TASKS) {
    const of = (status: AgentTask["status"]) => tasks.filter((t) => t.status === status);
    const inProgress = of("in_progress");
    const pending = of("pending");
    const completed = of("completed");
    const shown = [...inProgress, ...newestBy(pending, "createdAt", DIGEST_PENDING), ...newestBy(completed, "updatedAt", DIGEST_COMPLETED)];
    lines.push(
      `当前对话任务清单(共 ${n} 个,in_progress=${inProgress.length} / pending=${pending.length} / completed=${completed.length}):`,
      "(任务过多,以下只显示进行中 + 最近的 20 条待办 + 最近 5 条已完成。完整列表用 task_list 工具查询。)",
      "",
      ...shown.map(taskLine),
    );
    const omitted = n - shown.length;
    if (omitted > 0) lines.push(`... 省略 ${omitted} 条`);
    lines.push("", `⚠️ 任务清单过长(${n} 条),你可能在用 task_create 当数据库。批量数据应该用 bash python 循环 + 输出 csv,不要 task_create 每条。`);
  } else {
    lines.push(`当前对话任务清单(共 ${n} 个):`, ...tasks.map(taskLine));
  }
  if (tasks.every((t) => t.status === "completed")) {
    lines.push("", "所有任务已完成。如果对话已结束,无需继续操作;如果有新需求,记得 task_create 列新计划。");
  } else if (n <= REMINDER_MAX_TASKS) {
    lines.push(
      "",
      "如果你之前 task_create 了任务但忘了 task_update 状态,**现在更新它们**:",
      "- 完成的任务 status='completed'",
      "- 开始新任务前 status='in_progress'",
    );
  }
  return lines.join("\n").trimEnd();
}

export class TaskReminderSource implements ReminderSource {
  readonly #store: ReminderTaskStore;

  constructor(store: ReminderTaskStore) {
    this.#store = store;
  }

  /** The first reminder of a turn takes the list its preparation read; every later one reads it. */
  async collect({ conversationId }: { conversationId: string }): Promise<TaskReminderItem[]> {
    const tasks = this.#store.takeTurnRead?.(conversationId) ?? this.#store.listByConversation(conversationId);
    const text = taskReminderText(await tasks);
    return text === null ? [] : [{ source: "task_list", text }];
  }
}
