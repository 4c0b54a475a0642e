// One-shot reminders: the scheduler and the tool that sets them.
import type { ScheduleCron } from "./schedule_cron";

export {
  parseIsoDateTime,
  SCHEDULE_CHECK_INTERVAL_MS,
  SCHEDULE_STORAGE_KEY,
  ScheduleCron,
  type ReminderEntry,
  type ScheduleCronOptions,
  type ScheduleStorage,
  type TriggerHandler,
} from "./schedule_cron";
export { createScheduleReminderTool } from "./schedule_reminder";

declare module "../../engine/shared_services" {
  interface SharedServiceTypes {
    /** The reminder scheduler, started at load. */
    scheduleCron: ScheduleCron;
  }
}
