// The background-task list, the dashboard and the monitor over a list of tasks,
// on fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toolContext } from "../../engine/tests/helpers";
import type { ToolEvent } from "../../engine/tool";
import { validateToolInput } from "../../engine/validation";
import { AsyncAgentTaskList, elapsedSeconds, type AsyncAgentTask } from "./async_agent_task_list";
import { createMonitorTool, createTaskOutputTool } from "./background_tools";

const NOW = Date.UTC(2026, 4, 20, 6, 0, 0);

function task(id: string, extra: Partial<AsyncAgentTask> = {}): AsyncAgentTask {
  return {
    id,
    agentType: "explore",
    description: `查 ${id}`,
    prompt: "p",
    status: "running",
    createdAt: NOW - 10_000,
    startedAt: NOW - 10_000,
    endedAt: null,
    output: null,
    error: null,
    toolCallCount: 0,
    inputTokens: 0,
    outputTokens: 0,
    abortController: new AbortController(),
    ...extra,
  };
}

function listOf(...tasks: AsyncAgentTask[]) {
  const list = new AsyncAgentTaskList();
  for (const t of tasks) list.register(t);
  return list;
}

/** Runs the monitor while the timers advance; answers its progress and its final record. */
async function monitor(list: AsyncAgentTaskList, input: Record<string, unknown>, during?: (elapsedMs: number) => void, signal?: AbortSignal) {
  const events: ToolEvent[] = [];
  const ctx = toolContext(signal ? { signal } : {});
  const run = (async () => {
    for await (const e of createMonitorTool(list).call(input, ctx)) events.push(e);
  })();
  let finished = false;
  void run.then(() => (finished = true));
  for (let ms = 0; !finished && ms < 40 * 60_000; ms += 500) {
    during?.(ms);
    await vi.advanceTimersByTimeAsync(500);
  }
  await run;
  const final = events.at(-1) as Extract<ToolEvent, { type: "final" }>;
  return { progress: events.filter((e) => e.type === "progress").map((e) => e.data), final };
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("monitor", () => {
  it("answers (无任务) at once with no tasks and with unknown ids", async () => {
    for (const [list, input] of [
      [listOf(), {}],
      [listOf(task("asyncagent_1")), { taskIds: ["asyncagent_nope", 7] }],
    ] as const) {
      const { progress, final } = await monitor(list, input);
      expect(progress).toEqual([]);
      expect(final).toEqual({ type: "final", content: "(无任务)", isError: false });
    }
  });

  it("waits with a progress record a second until the last running task ends; failed counts as done, interrupted never waits", async () => {
    const list = listOf(
      task("asyncagent_a"),
      task("asyncagent_b"),
      task("asyncagent_c", { status: "interrupted", error: "应用意外关闭，任务已中断" }),
      task("asyncagent_other"),
    );
    const { progress, final } = await monitor(list, { taskIds: ["asyncagent_a", "asyncagent_b", "asyncagent_c"] }, (ms) => {
      if (ms === 1_500) list.update("asyncagent_a", { status: "failed", error: "模型出错", endedAt: Date.now() });
      if (ms === 3_000) list.update("asyncagent_b", { status: "completed", endedAt: Date.now() });
    });
    expect(progress).toEqual([
      { phase: "waiting", running: 2, done: 0, elapsedSec: 0 },
      { phase: "waiting", running: 2, done: 0, elapsedSec: 1 },
      { phase: "waiting", running: 1, done: 1, elapsedSec: 2 },
      { phase: "waiting", running: 1, done: 1, elapsedSec: 3 },
    ]);
    expect(final).toEqual({
      type: "final",
      isError: false,
      content: [
        "# Monitor 汇总（3 个任务）",
        "",
        "- `asyncagent_a` · explore · **failed**",
        "  描述：查 asyncagent_a",
        "  错误：模型出错",
        "",
        "- `asyncagent_b` · explore · **completed**",
        "  描述：查 asyncagent_b",
        "",
        "- `asyncagent_c` · explore · **interrupted**",
        "  描述：查 asyncagent_c",
        "  错误：应用意外关闭，任务已中断",
      ].join("\n"),
    });
  });

  it("ends with an error on abort and on time-out, the latter with the summary", async () => {
    const controller = new AbortController();
    const aborted = await monitor(listOf(task("asyncagent_a")), {}, (ms) => ms === 2_000 && controller.abort(), controller.signal);
    expect(aborted.final).toEqual({ type: "final", content: "monitor 被中断", isError: true });

    const timedOut = await monitor(listOf(task("asyncagent_a", { status: "pending" })), { timeoutMs: 3_000 });
    expect(timedOut.final).toEqual({
      type: "final",
      content: "monitor 超时（3000ms）：\n# Monitor 汇总（1 个任务）\n\n- `asyncagent_a` · explore · **pending**\n  描述：查 asyncagent_a",
      isError: true,
    });
    expect(timedOut.progress).toHaveLength(4);
  });

  it("keeps the default of five minutes and refuses a time-out beyond thirty by the schema", async () => {
    const tool = createMonitorTool(listOf());
    expect(validateToolInput(tool.name, tool.inputSchema, { timeoutMs: 2_000_000 }).ok).toBe(false);
    expect(validateToolInput(tool.name, tool.inputSchema, { timeoutMs: 999 }).ok).toBe(false);
    expect(validateToolInput(tool.name, tool.inputSchema, { timeoutMs: 1_800_000 }).ok).toBe(true);
    const { final } = await monitor(listOf(task("asyncagent_a")), {});
    expect(final.content).toMatch(/^monitor 超时（300000ms）：/);
    expect(Date.now() - NOW).toBeGreaterThan(300_000);
    expect(Date.now() - NOW).toBeLessThan(302_000);
  });
});

describe("task_output", () => {
  it("lists every task with status, elapsed time, counts and error; no elapsed line before the start", async () => {
    const run = async (list: AsyncAgentTaskList) => {
      const events: ToolEvent[] = [];
      for await (const e of createTaskOutputTool(list).call({}, toolContext())) events.push(e);
      return events;
    };
    expect(await run(listOf())).toEqual([{ type: "final", content: "当前没有后台任务。", isError: false }]);
    const list = listOf(
      task("asyncagent_a", { startedAt: NOW - 12_600, toolCallCount: 3, inputTokens: 1200, outputTokens: 80 }),
      task("asyncagent_b", { agentType: "plan", status: "pending", startedAt: null }),
      task("asyncagent_c", { status: "failed", startedAt: NOW - 9_000, endedAt: NOW - 4_000, error: "超出上下文" }),
    );
    expect(await run(list)).toEqual([
      {
        type: "final",
        isError: false,
        content: [
          "# 后台任务（共 3 个）",
          "",
          "## asyncagent_a · explore",
          "- 状态：running",
          "- 描述：查 asyncagent_a",
          "- 已用：13s",
          "- 工具调用 3 次 / token: in=1200 out=80",
          "",
          "## asyncagent_b · plan",
          "- 状态：pending",
          "- 描述：查 asyncagent_b",
          "- 工具调用 0 次 / token: in=0 out=0",
          "",
          "## asyncagent_c · explore",
          "- 状态：failed",
          "- 描述：查 asyncagent_c",
          "- 已用：5s",
          "- 工具调用 0 次 / token: in=0 out=0",
          "- 错误：超出上下文",
        ].join("\n"),
      },
    ]);
  });
});

describe("AsyncAgentTaskList", () => {
  it("tells the listeners of every change, survives a throwing one, and ignores an unknown id", () => {
    const list = new AsyncAgentTaskList();
    const seen: string[][] = [];
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    list.subscribe(() => {
      throw new Error("boom");
    });
    const unsubscribe = list.subscribe((tasks) => seen.push(tasks.map((t) => `${t.id}:${t.status}`)));
    list.register(task("asyncagent_a", { status: "pending" }));
    list.update("asyncagent_a", { status: "running" });
    list.update("asyncagent_nope", { status: "failed" });
    unsubscribe();
    list.update("asyncagent_a", { status: "completed" });
    expect(seen).toEqual([["asyncagent_a:pending"], ["asyncagent_a:running"]]);
    expect(errors).toHaveBeenCalledWith("[AsyncAgentTaskList] listener 抛错:", expect.any(Error));
    const copy = list.list();
    copy.pop();
    expect(list.list()).toHaveLength(1);
  });

  it("cancels an open task through its controller and leaves a finished one alone", () => {
    const open = task("asyncagent_a");
    const done = task("asyncagent_b", { status: "completed", output: "结果", endedAt: NOW - 1 });
    const list = listOf(open, done);
    list.cancel("asyncagent_a");
    list.cancel("asyncagent_b");
    expect(open.abortController.signal.aborted).toBe(true);
    expect(list.findById("asyncagent_a")).toMatchObject({ status: "cancelled", endedAt: NOW, error: "已被用户取消" });
    expect(list.findById("asyncagent_b")).toMatchObject({ status: "completed", output: "结果", error: null });
    expect(done.abortController.signal.aborted).toBe(false);
  });

  it("snapshots without controllers and restores open tasks as interrupted", () => {
    const list = listOf(task("asyncagent_a", { status: "running" }), task("asyncagent_b", { status: "completed", output: "好了", endedAt: NOW - 5 }));
    const snapshot = JSON.parse(JSON.stringify(list.snapshot())) as unknown[];
    expect(Object.keys(snapshot[0] as object).sort()).toEqual(
      ["id", "agentType", "description", "prompt", "status", "createdAt", "startedAt", "endedAt", "output", "error", "toolCallCount", "inputTokens", "outputTokens"].sort(),
    );
    vi.setSystemTime(NOW + 3_600_000);
    const restored = new AsyncAgentTaskList();
    const heard: string[][] = [];
    restored.subscribe((tasks) => heard.push(tasks.map((t) => `${t.id}:${t.status}`)));
    restored.restoreFromSnapshot([...snapshot, { id: 5 }, "junk", { ...(snapshot[1] as object) }]);
    expect(restored.list().map((t) => [t.id, t.status, t.endedAt, t.error])).toEqual([
      ["asyncagent_a", "interrupted", NOW + 3_600_000, "应用意外关闭，任务已中断"],
      ["asyncagent_b", "completed", NOW - 5, null],
    ]);
    // The listeners (the store among them) hear of the interruption once; nothing restored, nothing to tell.
    expect(heard).toEqual([["asyncagent_a:interrupted", "asyncagent_b:completed"]]);
    restored.restoreFromSnapshot(["junk", snapshot[1]]);
    expect(heard).toHaveLength(1);
    expect(restored.findById("asyncagent_a")!.abortController.signal.aborted).toBe(false);
    expect(elapsedSeconds(restored.findById("asyncagent_a")!)).toBe(3_610);
    expect(elapsedSeconds({ startedAt: null, endedAt: null })).toBe(0);
  });
});
