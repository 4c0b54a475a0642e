// The chat module's tasks, reminders and background tasks: the reminder scheduler
// (made at load, given the handler that shows the desktop notification, and
// started), the background-task list, each turn's task repository with its
// reminder source, and the rows of the task, monitor and reminder tools.
import { registerSharedService, sharedService } from "../../engine/shared_services";
import { registerToolRow } from "../../engine/tool_table";
import { setChatTurnHooks } from "../../engine/turn_hooks";
import { isPermissionGranted, requestPermission, sendNotification } from "../../platform/notification";
import { AsyncAgentTaskList, createMonitorTool, createTaskOutputTool } from "../../tools/background";
import { createScheduleReminderTool, ScheduleCron, type ReminderEntry } from "../../tools/schedule";
import { createTaskTools, TaskReminderSource, TaskRepo } from "../../tools/tasks";

export const REMINDER_NOTIFICATION_TITLE = "云雀阁AI · 定时提醒";

/** What the reminder notification needs of the host's notification service. */
export interface ReminderNotifier {
  isPermissionGranted(): Promise<boolean>;
  requestPermission(): Promise<string>;
  sendNotification(options: { title: string; body: string }): Promise<void>;
}

const hostNotifier: ReminderNotifier = { isPermissionGranted, requestPermission, sendNotification };

/**
 * The scheduler's trigger handler: one desktop notification per due reminder,
 * after asking for permission when it is not granted; nothing when it is refused.
 * A failure is only logged (the reminder is gone either way).
 */
export function reminderNotificationHandler(notifier: ReminderNotifier = hostNotifier): (entry: ReminderEntry) => Promise<void> {
  return async (entry) => {
    try {
      const granted = (await notifier.isPermissionGranted()) || (await notifier.requestPermission()) === "granted";
      if (!granted) return;
      await notifier.sendNotification({ title: REMINDER_NOTIFICATION_TITLE, body: entry.description });
    } catch (err) {
      console.warn("[ScheduleCron] 通知失败:", err);
    }
  };
}

/** Registers the rows of this module; a fresh process does this once, tests after a reset again. */
export function registerTaskServices(): void {
  registerSharedService("scheduleCron", () => {
    const cron = new ScheduleCron();
    cron.setTriggerHandler(reminderNotificationHandler());
    cron.start();
    return cron;
  });
  registerSharedService("asyncAgentTaskList", () => new AsyncAgentTaskList());
}

/** The reminder scheduler. */
export function getScheduleCron(): ScheduleCron {
  const cron = sharedService("scheduleCron");
  if (!cron) throw new Error("ScheduleCron 未注册");
  return cron;
}

/** The background sub-agent tasks of the process. */
export function getAsyncAgentTaskList(): AsyncAgentTaskList {
  const list = sharedService("asyncAgentTaskList");
  if (!list) throw new Error("AsyncAgentTaskList 未注册");
  return list;
}

/** Gives each turn its task repository and the reminder source over it. */
export function registerTaskTurnHooks(): void {
  setChatTurnHooks({
    createTaskRepository: () => new TaskRepo(),
    taskReminderSource: (repo) => new TaskReminderSource(repo instanceof TaskRepo ? repo : new TaskRepo()),
  });
}

registerTaskServices();
registerTaskTurnHooks();

registerToolRow("task_output", { build: () => [createTaskOutputTool(getAsyncAgentTaskList())] });
registerToolRow("monitor", { build: () => [createMonitorTool(getAsyncAgentTaskList())] });
registerToolRow("schedule_reminder", { build: () => [createScheduleReminderTool(getScheduleCron())] });
// The tools share the turn's repository with its reminder source.
registerToolRow("task_tools", { build: (deps) => (deps.taskRepo instanceof TaskRepo ? createTaskTools(deps.taskRepo) : []) });
