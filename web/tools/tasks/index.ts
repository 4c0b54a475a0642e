// The conversation's tasks: the store, the five tools and the reminder of the list.
export { isTaskStatus, TASK_STATUSES, TaskRepo, type AgentTask, type NewTask, type TaskChange, type TaskStatus, type TaskStore } from "./task_repo";
export { REMINDER_MAX_TASKS, TaskReminderSource, taskReminderText, type TaskReminderItem } from "./task_reminder";
export {
  createTaskTools,
  CreationRateBook,
  MAX_SUBJECT_LENGTH,
  RATE_LIMIT_MAX_CALLS,
  RATE_LIMIT_TEXT,
  RATE_LIMIT_WINDOW_MS,
  statusMark,
  taskLine,
  type TaskToolOptions,
} from "./task_tools";
