// `schedule_reminder`: a one-shot desktop reminder at a given time.
import { z } from "zod";
import { toolEvents, type Tool, type ToolEvent } from "../../engine/tool";
import { parseIsoDateTime, type ScheduleCron } from "./schedule_cron";

const DESCRIPTION = `Set a one-shot reminder: at the trigger time a desktop notification shows the description to the user.

Fields:
- description: the notification text (keep it short, 5-50 characters).
- triggerAt: an ISO 8601 date and time, for example "2026-05-20T14:30:00+08:00" (without a zone it is the user's local time).

Returns the reminder id and the delay in minutes. The reminder fires once and is deleted afterwards; the time must lie in the future. It does not fire while the application is closed: it fires at the next start instead.

## When NOT to use
- Recurring reminders: they are not supported; tell the user so.
- To notify the user right now: use push_notification.
- To wait for a background task: use monitor.`;

const final = (content: string, isError = false): ToolEvent => ({ type: "final", content, isError });

function reminderOutcome(cron: Pick<ScheduleCron, "add">, input: Record<string, unknown>, current: number): ToolEvent {
  const description = typeof input.description === "string" ? input.description.trim() : "";
  if (description === "") return final("description 不能为空", true);
  const text = typeof input.triggerAt === "string" ? input.triggerAt.trim() : "";
  const at = parseIsoDateTime(text);
  if (at === null) return final(`triggerAt 不是合法 ISO 时间:${text}`, true);
  if (at <= current) return final(`triggerAt 必须是未来时间（当前是 ${new Date(current).toISOString()}）`, true);
  const entry = cron.add(description, text);
  if (!entry) return final("创建提醒失败", true);
  const minutes = Math.round((Date.parse(entry.triggerAt) - current) / 60_000);
  return final(`已设定提醒：${entry.id}\n触发时间：${entry.triggerAt}（${minutes} 分钟后）\n提醒文本：${entry.description}`);
}

const SCHEDULE_REMINDER_INPUT = z.object({
  description: z.string().min(1).max(200).describe("通知正文（5-50 字）"),
  triggerAt: z.string().describe("ISO 8601 时间，如 2026-05-20T14:30:00+08:00"),
});

export function createScheduleReminderTool(cron: Pick<ScheduleCron, "add">, now: () => number = Date.now): Tool {
  return {
    name: "schedule_reminder",
    description: DESCRIPTION,
    inputSchema: SCHEDULE_REMINDER_INPUT,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 500,
    requiresApproval: () => Promise.resolve(false),
    call: (input) => toolEvents(reminderOutcome(cron, input, now())),
  };
}
