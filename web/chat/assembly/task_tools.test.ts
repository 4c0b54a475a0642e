import { describe, expect, it, vi } from "vitest";
import { toolTableDeps } from "../../engine/tests/helpers";
import { buildFixedTools, type ToolTableDeps } from "../../engine/tool_table";
import { TaskRepo } from "../../tools/tasks";
import { getAsyncAgentTaskList, getScheduleCron, reminderNotificationHandler, type ReminderNotifier } from "./task_tools";

const entry = { id: "cron_1_abcdef", description: "该开会了", triggerAt: "2026-05-20T06:00:00.000Z", createdAt: 1 };

function notifier(granted: boolean, requested: string, send: () => Promise<void> = () => Promise.resolve()) {
  const calls: string[] = [];
  const port: ReminderNotifier = {
    isPermissionGranted: () => (calls.push("granted?"), Promise.resolve(granted)),
    requestPermission: () => (calls.push("request"), Promise.resolve(requested)),
    sendNotification: (o) => (calls.push(`show ${o.title} / ${o.body}`), send()),
  };
  return { port, calls };
}

describe("the reminder notification", () => {
  it("asks for permission only when it is not granted and shows nothing when it is refused", async () => {
    const show = "show 云雀阁AI · 定时提醒 / 该开会了";
    const cases: [boolean, string, string[]][] = [
      [true, "denied", ["granted?", show]],
      [false, "granted", ["granted?", "request", show]],
      [false, "denied", ["granted?", "request"]],
    ];
    for (const [granted, requested, expected] of cases) {
      const { port, calls } = notifier(granted, requested);
      await reminderNotificationHandler(port)(entry);
      expect(calls, `${granted} ${requested}`).toEqual(expected);
    }
  });

  it("logs a failure instead of throwing", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { port } = notifier(true, "granted", () => Promise.reject(new Error("D-Bus 不可用")));
    await expect(reminderNotificationHandler(port)(entry)).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[ScheduleCron] 通知失败:", expect.any(Error));
  });
});

describe("the chat module's task services", () => {
  const deps = toolTableDeps;
  const names = (d: ToolTableDeps) => buildFixedTools(d).tools.map((t) => t.name);
  const ours = ["task_output", "monitor", "schedule_reminder", "task_create", "task_get", "task_update", "task_list", "task_stop"];

  it("offers the task tools over the turn's repository, and the monitor and reminder tools always", () => {
    expect(names(deps({ taskRepo: new TaskRepo() })).filter((n) => ours.includes(n))).toEqual(ours);
    expect(names(deps()).filter((n) => ours.includes(n))).toEqual(ours.slice(0, 3));
    expect(getScheduleCron()).toBe(getScheduleCron());
    expect(getAsyncAgentTaskList().list()).toEqual([]);
  });
});
