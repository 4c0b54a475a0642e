// `task_output` shows the dashboard of the background sub-agent tasks; `monitor`
// waits until the watched ones have finished, with one progress record a second.
import { z } from "zod";
import { pause } from "../../engine/provider";
import { toolEvents, type Tool, type ToolEvent } from "../../engine/tool";
import type { AsyncAgentTask, AsyncAgentTaskList } from "./async_agent_task_list";

export const MONITOR_POLL_MS = 1000;
export const MONITOR_DEFAULT_TIMEOUT_MS = 300_000;
export const MONITOR_MAX_TIMEOUT_MS = 1_800_000;
export const MONITOR_MIN_TIMEOUT_MS = 1000;

type TaskSource = Pick<AsyncAgentTaskList, "list">;

const final = (content: string, isError = false): ToolEvent => ({ type: "final", content, isError });

const OUTPUT_DESCRIPTION = `List status snapshots of every background sub-agent task (started by the agent tool with run_in_background): id, agent type, description, status, elapsed time, tool call count and cumulative tokens.

## When NOT to use
- For the full output of one task: use read_async_task(id).
- For the conversation's own todo tasks: use task_list (a different system).`;

const MONITOR_DESCRIPTION = `Block until all background sub-agent tasks have finished (completed, failed or cancelled). Pushes one progress event per second with the running and completed counts, and returns a summary of the tasks.

Optional inputs:
- timeoutMs: how long to wait at most (default 300000 = 5 minutes, max 1800000 = 30 minutes); on time-out the result is an error with the summary so far.
- taskIds: only wait for these task ids (default: all background tasks).

## When NOT to use
- For a one-shot status check: use task_output.
- For the full output of one task: use read_async_task(id).
- When no background task was started.`;

/** Rounded seconds from the start to the end (or to now while open); 0 without a start. */
function roundedSeconds(task: AsyncAgentTask, now: number): number {
  if (task.startedAt === null) return 0;
  return Math.round(((task.endedAt ?? now) - task.startedAt) / 1000);
}

export function taskDashboard(tasks: readonly AsyncAgentTask[], now: number = Date.now()): string {
  if (tasks.length === 0) return "当前没有后台任务。";
  const lines = [`# 后台任务（共 ${tasks.length} 个）`];
  for (const t of tasks) {
    lines.push("", `## ${t.id} · ${t.agentType}`, `- 状态：${t.status}`, `- 描述：${t.description}`);
    const seconds = roundedSeconds(t, now);
    if (seconds > 0) lines.push(`- 已用：${seconds}s`);
    lines.push(`- 工具调用 ${t.toolCallCount} 次 / token: in=${t.inputTokens} out=${t.outputTokens}`);
    if (t.error) lines.push(`- 错误：${t.error}`);
  }
  return lines.join("\n");
}

export function monitorSummary(tasks: readonly AsyncAgentTask[]): string {
  if (tasks.length === 0) return "(无任务)";
  const lines = [`# Monitor 汇总（${tasks.length} 个任务）`];
  for (const t of tasks) {
    lines.push("", `- \`${t.id}\` · ${t.agentType} · **${t.status}**`, `  描述：${t.description}`);
    if (t.error) lines.push(`  错误：${t.error}`);
  }
  return lines.join("\n");
}

const TASK_OUTPUT_INPUT = z.object({});

export function createTaskOutputTool(tasks: TaskSource): Tool {
  return {
    name: "task_output",
    description: OUTPUT_DESCRIPTION,
    inputSchema: TASK_OUTPUT_INPUT,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 10_000,
    requiresApproval: () => Promise.resolve(false),
    call: () => toolEvents(final(taskDashboard(tasks.list()))),
  };
}

const MONITOR_INPUT = z.object({
  timeoutMs: z.int().min(MONITOR_MIN_TIMEOUT_MS).max(MONITOR_MAX_TIMEOUT_MS).optional().describe("超时毫秒,默认 300000"),
  taskIds: z.array(z.unknown()).optional().describe("只等这些 id 的任务（不传 = 等所有 pending/running 任务）"),
});

export function createMonitorTool(tasks: TaskSource): Tool {
  return {
    name: "monitor",
    description: MONITOR_DESCRIPTION,
    inputSchema: MONITOR_INPUT,
    isConcurrencySafe: false,
    isDestructive: false,
    maxResultChars: 5000,
    requiresApproval: () => Promise.resolve(false),
    async *call(input, ctx) {
      const requested = typeof input.timeoutMs === "number" && input.timeoutMs > 0 ? input.timeoutMs : MONITOR_DEFAULT_TIMEOUT_MS;
      const timeout = Math.min(requested, MONITOR_MAX_TIMEOUT_MS);
      const ids = Array.isArray(input.taskIds) ? new Set(input.taskIds.filter((id): id is string => typeof id === "string")) : null;
      const watched = () => (ids ? tasks.list().filter((t) => ids.has(t.id)) : tasks.list());
      const start = Date.now();
      for (;;) {
        if (ctx.signal.aborted) {
          yield final("monitor 被中断", true);
          return;
        }
        const now = Date.now();
        const current = watched();
        if (now - start > timeout) {
          yield final(`monitor 超时（${timeout}ms）：\n${monitorSummary(current)}`, true);
          return;
        }
        const running = current.filter((t) => t.status === "pending" || t.status === "running").length;
        const done = current.filter((t) => t.status === "completed" || t.status === "failed" || t.status === "cancelled").length;
        if (running === 0) {
          yield final(monitorSummary(current));
          return;
        }
        yield { type: "progress", data: { phase: "waiting", running, done, elapsedSec: Math.round((now - start) / 1000) } };
        await pause(MONITOR_POLL_MS, ctx.signal);
      }
    },
  };
}
