// The task tools through the tool pipeline (schema, own check, call), the creation
// rate book on a fake clock, and the reminder texts.
import { describe, expect, it } from "vitest";
import { createConversation } from "../../engine/conversation";
import type { ToolPipelineEvent } from "../../engine/engine_events";
import { collect, toolContext } from "../../engine/tests/helpers";
import type { Tool } from "../../engine/tool";
import { runToolStream } from "../../engine/tool_pipeline";
import { FakeTaskStore } from "./fake_task_store";
import { createTaskTools, CreationRateBook, RATE_LIMIT_TEXT } from "./task_tools";
import { TaskReminderSource, taskReminderText } from "./task_reminder";
import type { AgentTask, TaskStore } from "./task_repo";

const T0 = Date.UTC(2026, 4, 20, 6, 0, 0);

function setup(options: { store?: TaskStore } = {}) {
  let clock = T0;
  const now = () => clock;
  const store = new FakeTaskStore(now);
  const tools = createTaskTools(options.store ?? store, { rateBook: new CreationRateBook(now), now });
  let serial = 0;
  /** One call through the pipeline, as the engine makes it; answers the result the model reads. */
  async function call(name: string, input: Record<string, unknown>, conversationId = "conv_1", list: Tool[] = tools) {
    const conversation = createConversation({ id: conversationId });
    serial += 1;
    const events = await collect(
      runToolStream(
        { id: `call_${serial}`, name, argumentsJson: JSON.stringify(input), parsed: input },
        toolContext({ conversationId }),
        conversation,
        list,
        async () => {},
        { maxToolResultChars: 50_000 },
      ),
    );
    const done = events.at(-1) as Extract<ToolPipelineEvent, { type: "tool_result_done" }>;
    return { text: done.result, isError: done.isError };
  }
  return { store, call, advance: (ms: number) => void (clock += ms) };
}

const idOf = (text: string) => /task_\d+_[0-9a-f]{4}/.exec(text)![0];

describe("task tools", () => {
  it("creates tasks with trimmed fields and checks the subject first", async () => {
    const { store, call } = setup();
    const cases: [Record<string, unknown>, RegExp | string, boolean][] = [
      [{ subject: "读".repeat(200) }, new RegExp(`^已创建任务 task_\\d+_[0-9a-f]{4}: ${"读".repeat(200)}$`), false],
      [{ subject: "读".repeat(201) }, "权限被拒:subject 过长(201 > 200);任务标题应该简短", true],
      [{ subject: "  \n " }, "权限被拒:subject 不能为空", true],
      [{ subject: "  读月考成绩  ", activeForm: "  ", metadata: ' {"path":"a.xlsx"} ' }, /^已创建任务 task_\S+: 读月考成绩$/, false],
      [{}, /^InputValidationError: task_create failed/, true],
    ];
    for (const [input, expected, isError] of cases) {
      const result = await call("task_create", input);
      expect(result.isError, JSON.stringify(input)).toBe(isError);
      if (typeof expected === "string") expect(result.text).toBe(expected);
      else expect(result.text).toMatch(expected);
    }
    const tasks = await store.listByConversation("conv_1");
    expect(tasks).toHaveLength(2);
    expect(tasks[1]).toMatchObject({ subject: "读月考成绩", activeForm: null, metadata: '{"path":"a.xlsx"}', status: "pending", position: T0 });
  });

  it("updates only the given fields; an empty status keeps it, an unknown one never reaches the tool", async () => {
    const { store, call, advance } = setup();
    const id = idOf((await call("task_create", { subject: "写报告", activeForm: "正在写报告" })).text);
    advance(5_000);
    expect(await call("task_update", { taskId: ` ${id} `, status: "in_progress" })).toEqual({
      text: `已更新 ${id}: status=in_progress subject=写报告`,
      isError: false,
    });
    expect(await call("task_update", { taskId: id, status: "", subject: "  ", metadata: "{}" })).toEqual({
      text: `已更新 ${id}: status=in_progress subject=写报告`,
      isError: false,
    });
    const refused = await call("task_update", { taskId: id, status: "done" });
    expect(refused.isError).toBe(true);
    expect(refused.text).toMatch(/^InputValidationError: task_update failed/);
    expect(await store.getById(id)).toMatchObject({
      status: "in_progress",
      subject: "写报告",
      activeForm: "正在写报告",
      metadata: "{}",
      createdAt: T0,
      updatedAt: T0 + 5_000,
    });
  });

  it("refuses a task of another conversation, a missing one and a blank id in get, update and stop", async () => {
    const { store, call } = setup();
    store.put({ id: "task_1_aaaa", conversationId: "conv_other", subject: "别人的" });
    const cases: [string, Record<string, unknown>, string][] = [
      ["task_get", { taskId: "task_1_aaaa" }, "任务 task_1_aaaa 不属于当前对话,无法访问。"],
      ["task_update", { taskId: "task_1_aaaa", status: "completed" }, "任务 task_1_aaaa 不属于当前对话——任务跟对话绑定,不能跨对话操作"],
      ["task_stop", { taskId: "task_1_aaaa" }, "任务 task_1_aaaa 不属于当前对话,无法操作。"],
      ["task_get", { taskId: "task_9_ffff" }, "任务 task_9_ffff 不存在。"],
      ["task_update", { taskId: "task_9_ffff" }, "任务 task_9_ffff 不存在(可能已被删除)。用 task_list 看当前任务清单。"],
      ["task_stop", { taskId: "task_9_ffff" }, "任务 task_9_ffff 不存在。"],
      ["task_get", { taskId: "  " }, "权限被拒:taskId 不能为空"],
      ["task_update", { taskId: "" }, "权限被拒:taskId 不能为空"],
      ["task_stop", { taskId: "\t" }, "权限被拒:taskId 不能为空"],
    ];
    for (const [tool, input, text] of cases) expect(await call(tool, input), `${tool} ${JSON.stringify(input)}`).toEqual({ text, isError: true });
    expect(store.rows.get("task_1_aaaa")).toMatchObject({ status: "pending", subject: "别人的" });
  });

  it("stops a task once, keeping the reason and its time in the metadata", async () => {
    const { store, call } = setup();
    const a = idOf((await call("task_create", { subject: "a", metadata: '{"keep":1}' })).text);
    const b = idOf((await call("task_create", { subject: "b", metadata: '{"keep":2}' })).text);
    expect(await call("task_stop", { taskId: a, reason: " 用户改主意 " })).toEqual({ text: `任务 ${a} 已取消。原因:用户改主意`, isError: false });
    expect(await call("task_stop", { taskId: a })).toEqual({ text: `任务 ${a} 已经是取消状态。`, isError: false });
    expect(await call("task_stop", { taskId: b, reason: "" })).toEqual({ text: `任务 ${b} 已取消。`, isError: false });
    const [stoppedA, stoppedB] = [store.rows.get(a)!, store.rows.get(b)!];
    expect(stoppedA.status).toBe("cancelled");
    expect(JSON.parse(stoppedA.metadata!)).toEqual({ cancelReason: "用户改主意", cancelledAt: new Date(T0).toISOString() });
    expect(stoppedB).toMatchObject({ status: "cancelled", metadata: '{"keep":2}' });
  });

  it("lists tasks with their marks and the activeForm of the one in progress; shows one task whole", async () => {
    const { store, call } = setup();
    expect(await call("task_list", {})).toEqual({ text: "当前对话没有任务。可以用 task_create 列计划。", isError: false });
    const put = (id: string, status: AgentTask["status"], position: number, extra: Partial<AgentTask> = {}) =>
      store.put({ id, conversationId: "conv_1", subject: `做 ${id}`, status, position, activeForm: `正在做 ${id}`, ...extra });
    put("task_4", "cancelled", 4);
    put("task_2", "in_progress", 2);
    put("task_3", "pending", 3, { activeForm: null });
    put("task_1", "completed", 1, { createdAt: 20 });
    put("task_0", "pending", 1, { createdAt: 10 });
    store.put({ id: "task_x", conversationId: "conv_2" });
    expect((await call("task_list", {})).text).toBe(
      ["共 5 个任务:", "[ ] task_0: 做 task_0", "[x] task_1: 做 task_1", "[>] task_2: 做 task_2 (正在做 task_2)", "[ ] task_3: 做 task_3", "[ ] task_4: 做 task_4"].join(
        "\n",
      ),
    );
    put("task_m", "pending", 9, { metadata: '{"a":1}', createdAt: T0, updatedAt: T0 + 1500 });
    expect((await call("task_get", { taskId: "task_m" })).text).toBe(
      [
        "任务 task_m:",
        "  subject: 做 task_m",
        "  status: pending",
        "  activeForm: 正在做 task_m",
        '  metadata: {"a":1}',
        "  createdAt: 2026-05-20T06:00:00.000Z",
        "  updatedAt: 2026-05-20T06:00:01.500Z",
      ].join("\n"),
    );
    expect((await call("task_get", { taskId: "task_3" })).text).not.toMatch(/activeForm|metadata/);
  });

  it("answers a failing update of the store as the call's error", async () => {
    const store = new FakeTaskStore();
    store.put({ id: "task_1", conversationId: "conv_1" });
    store.update = () => Promise.reject(new Error("database is locked"));
    const { call } = setup({ store });
    expect(await call("task_update", { taskId: "task_1", subject: "x" })).toEqual({ text: "database is locked", isError: true });
  });
});

describe("the creation rate of task_create", () => {
  it("refuses the 16th creation within a minute in one conversation only, and allows the next after the minute", async () => {
    const { store, call, advance } = setup();
    for (let i = 1; i <= 15; i++) {
      expect((await call("task_create", { subject: `步骤 ${i}` })).isError).toBe(false);
      advance(1_000);
    }
    expect(await call("task_create", { subject: "步骤 16" })).toEqual({ text: `权限被拒:${RATE_LIMIT_TEXT}`, isError: true });
    expect((await call("task_create", { subject: "另一个对话" }, "conv_2")).isError).toBe(false);
    // The first creation was at T0; a minute after it the window has room for one.
    advance(60_000 - 15_000);
    expect((await call("task_create", { subject: "步骤 16" })).isError).toBe(true);
    advance(1);
    expect((await call("task_create", { subject: "步骤 16" })).isError).toBe(false);
    expect((await call("task_create", { subject: "步骤 17" })).isError).toBe(true);
    expect(await store.listByConversation("conv_1")).toHaveLength(16);
  });

  it("counts the parallel calls of one answer one by one", async () => {
    const { store, call } = setup();
    const results = await Promise.all(Array.from({ length: 17 }, (_, i) => call("task_create", { subject: `并行 ${i}` })));
    expect(results.filter((r) => r.isError).map((r) => r.text)).toEqual([`权限被拒:${RATE_LIMIT_TEXT}`, `权限被拒:${RATE_LIMIT_TEXT}`]);
    expect(await store.listByConversation("conv_1")).toHaveLength(15);
  });
});

describe("the task reminder", () => {
  const UPDATE_HINT = [
    "",
    "如果你之前 task_create 了任务但忘了 task_update 状态,**现在更新它们**:",
    "- 完成的任务 status='completed'",
    "- 开始新任务前 status='in_progress'",
  ];
  const ALL_DONE = ["", "所有任务已完成。如果对话已结束,无需继续操作;如果有新需求,记得 task_create 列新计划。"];

  function tasks(spec: [AgentTask["status"], number][]): AgentTask[] {
    const out: AgentTask[] = [];
    for (const [status, count] of spec) {
      for (let i = 0; i < count; i++) {
        const n = out.length;
        out.push({
          id: `task_${n}`,
          conversationId: "conv_1",
          subject: `第 ${n} 步`,
          activeForm: status === "in_progress" ? `正在做第 ${n} 步` : null,
          status,
          metadata: null,
          // Created in list order; updated in reverse order.
          createdAt: 1_000 + n,
          updatedAt: 10_000 - n,
          position: n,
        });
      }
    }
    return out;
  }

  it("gives nothing without tasks and the whole list with the update hint up to 50", async () => {
    expect(await new TaskReminderSource(new FakeTaskStore()).collect({ conversationId: "conv_1" })).toEqual([]);
    const list = tasks([
      ["completed", 1],
      ["in_progress", 1],
      ["pending", 48],
    ]);
    const text = taskReminderText(list)!;
    const lines = text.split("\n");
    expect(lines.slice(0, 3)).toEqual(["当前对话任务清单(共 50 个):", "[x] task_0: 第 0 步", "[>] task_1: 第 1 步 (正在做第 1 步)"]);
    expect(lines).toHaveLength(1 + 50 + UPDATE_HINT.length);
    expect(lines.slice(-4)).toEqual(UPDATE_HINT);
  });

  it("digests 51 tasks: in progress, the 20 newest pending, the 5 latest completed, the rest omitted, and the warning", () => {
    const list = tasks([
      ["in_progress", 2],
      ["pending", 25],
      ["completed", 8],
      ["cancelled", 16],
    ]);
    const lines = taskReminderText(list)!.split("\n");
    const pendingShown = Array.from({ length: 20 }, (_, i) => `[ ] task_${26 - i}: 第 ${26 - i} 步`);
    // Completed tasks 27..34 were updated in reverse order: 27 is the latest.
    const completedShown = [27, 28, 29, 30, 31].map((n) => `[x] task_${n}: 第 ${n} 步`);
    expect(lines).toEqual([
      "当前对话任务清单(共 51 个,in_progress=2 / pending=25 / completed=8):",
      "(任务过多,以下只显示进行中 + 最近的 20 条待办 + 最近 5 条已完成。完整列表用 task_list 工具查询。)",
      "",
      "[>] task_0: 第 0 步 (正在做第 0 步)",
      "[>] task_1: 第 1 步 (正在做第 1 步)",
      ...pendingShown,
      ...completedShown,
      "... 省略 24 条",
      "",
      "⚠️ 任务清单过长(51 条),你可能在用 task_create 当数据库。批量数据应该用 bash python 循环 + 输出 csv,不要 task_create 每条。",
    ]);
  });

  it("says all is done when every task is completed, and gives the update hint when all are cancelled", () => {
    expect(taskReminderText(tasks([["completed", 2]]))!.split("\n")).toEqual([
      "当前对话任务清单(共 2 个):",
      "[x] task_0: 第 0 步",
      "[x] task_1: 第 1 步",
      ...ALL_DONE,
    ]);
    expect(taskReminderText(tasks([["cancelled", 1]]))!.split("\n")).toEqual(["当前对话任务清单(共 1 个):", "[ ] task_0: 第 0 步", ...UPDATE_HINT]);
  });

  it("answers one item of the conversation's own tasks", async () => {
    const store = new FakeTaskStore();
    store.put({ id: "task_a", conversationId: "conv_1", subject: "我的" });
    store.put({ id: "task_b", conversationId: "conv_2", subject: "别人的" });
    const items = await new TaskReminderSource(store).collect({ conversationId: "conv_1" });
    expect(items).toEqual([{ source: "task_list", text: ["当前对话任务清单(共 1 个):", "[ ] task_a: 我的", ...UPDATE_HINT].join("\n") }]);
  });
});
