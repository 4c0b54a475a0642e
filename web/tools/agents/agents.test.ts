import { describe, expect, it, vi } from "vitest";
import type { Tool, ToolContext, ToolEvent } from "../../engine/tool";
import { validateToolInput } from "../../engine/validation";
import { deferred } from "../../test/deferred";
import { AsyncAgentTaskList, type AsyncAgentTask } from "../background/async_agent_task_list";
import { asyncTaskReport, createAgentTool, createReadAsyncTaskTool } from "./agent_tools";
import { AgentRegistry, builtInAgents } from "./definitions";
import { agentFromText } from "./loader";
import { toolsFor, type SubAgentRequest, type SubAgentResult, type SubAgentRunner } from "./runner";

const ctx = (over: Partial<ToolContext> = {}): ToolContext =>
  ({ conversationId: "conv_1", userId: "u1", signal: new AbortController().signal, currentAssistantMessageId: "msg_a", depth: 0, ...over }) as ToolContext;

const result = (over: Partial<SubAgentResult> = {}): SubAgentResult => ({
  success: true,
  finalText: "结论",
  toolCallCount: 2,
  inputTokens: 10,
  outputTokens: 5,
  endReason: "end_turn",
  ...over,
});

/** A runner whose runs the test ends. */
function fakeRunner() {
  const runs: { request: SubAgentRequest; done: ReturnType<typeof deferred<SubAgentResult>> }[] = [];
  const runner = {
    run: vi.fn((request: SubAgentRequest) => {
      const done = deferred<SubAgentResult>();
      runs.push({ request, done });
      return done.promise;
    }),
  } as unknown as SubAgentRunner;
  return { runner, runs };
}

async function collect(events: AsyncIterable<ToolEvent>): Promise<ToolEvent[]> {
  const out: ToolEvent[] = [];
  for await (const e of events) out.push(e);
  return out;
}

const lastFinal = (events: ToolEvent[]) => events.at(-1) as Extract<ToolEvent, { type: "final" }>;
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("agent definitions", () => {
  it("has the three built-ins; a user file takes a built-in's place and is found first", () => {
    const registry = new AgentRegistry();
    expect(registry.listAll().map((a) => `${a.name}:${a.maxTurns}`)).toEqual(["general-purpose:30", "explore:15", "plan:5"]);
    const mine = agentFromText("---\ndescription: 我的\n---\n", "explore.md")!;
    registry.replaceUserAgents([{ ...mine }, { name: "extra", description: "x", source: "user" }]);
    expect(registry.listAll().map((a) => `${a.name}:${a.source}`)).toEqual(["general-purpose:builtIn", "explore:user", "plan:builtIn", "extra:user"]);
    expect(registry.findByName("explore")?.description).toBe("我的");
  });

  it("narrows the turn's tools: plan has none, explore its list in the turn's order, general-purpose all but agent and ask_user_question", () => {
    const names = ["get_current_time", "bash", "web_fetch", "library_search", "ask_user_question", "agent", "read_async_task"];
    const tools = names.map((name) => ({ name }) as Tool);
    const [general, explore, plan] = builtInAgents();
    expect(toolsFor(plan!, tools)).toEqual([]);
    expect(toolsFor(explore!, tools).map((t) => t.name)).toEqual(["get_current_time", "web_fetch", "library_search"]);
    expect(toolsFor(general!, tools).map((t) => t.name)).toEqual(["get_current_time", "bash", "web_fetch", "library_search", "read_async_task"]);
    // "allowed_tools:" without items is no list: every tool.
    const open = agentFromText("---\ndescription: d\nallowed_tools:\nmodel: inherit\n---\n", "o.md")!;
    expect(open.allowedTools).toBeUndefined();
    expect(toolsFor(open, tools)).toHaveLength(names.length);
  });

  it.each([
    ["effort in any case", "effort: HIGH", { effort: "high" }],
    ["an unknown effort is dropped", "effort: extreme", {}],
    ["max_turns as a number", "max_turns: 7", { maxTurns: 7 }],
    ["max_turns as text is dropped", "max_turns: many", {}],
    ["max_turns below one is dropped", "max_turns: 0", {}],
    ["an inline list is no list", "disallowed_tools: [bash]", {}],
  ])("reads %s", (_name, line, expected) => {
    const agent = agentFromText(`---\ndescription: d\n${line}\n---\n`, "a.MD")!;
    const { name, description, source, ...rest } = agent;
    expect({ name, description, source }).toEqual({ name: "a", description: "d", source: "user" });
    expect(rest).toEqual(expected);
  });
});

describe("agent", () => {
  const registry = new AgentRegistry();

  it("refuses blank fields and an unknown type; the schema refuses a 2001-character prompt before any run", async () => {
    const { runner } = fakeRunner();
    const tool = createAgentTool(registry);
    tool.setRunner(runner);
    const valid = { description: "查资料", prompt: "查一下", subagent_type: "explore" };
    for (const [change, reason] of [
      [{ description: " " }, "description 不能为空"],
      [{ prompt: "" }, "prompt 不能为空"],
      [{ subagent_type: "" }, "subagent_type 不能为空"],
      [{ subagent_type: "nope" }, '未注册的 subagent_type "nope"。可用:[general-purpose, explore, plan]'],
    ] as const) {
      expect(await tool.checkPermissions!({ ...valid, ...change }, ctx())).toEqual({ allowed: false, denyReason: reason });
    }
    expect(validateToolInput(tool.name, tool.inputSchema, { ...valid, prompt: "x".repeat(2000) }).ok).toBe(true);
    expect(validateToolInput(tool.name, tool.inputSchema, { ...valid, prompt: "x".repeat(2001) }).ok).toBe(false);
    expect(runner.run).not.toHaveBeenCalled();
  });

  it("without a runner or a task list gives its error results", async () => {
    const tool = createAgentTool(registry);
    const input = { description: "d", prompt: "p", subagent_type: "plan", run_in_background: true };
    expect(lastFinal(await collect(tool.call(input, ctx())))).toMatchObject({ content: "AgentTool 未绑定 SubAgentRunner(应在初始化时调 setRunner)", isError: true });
    tool.setRunner(fakeRunner().runner);
    expect(lastFinal(await collect(tool.call(input, ctx())))).toMatchObject({
      content: "后台启动失败:AgentTool 未绑定 AsyncAgentTaskList(应在初始化时调 setTaskList)",
      isError: true,
    });
  });

  it("runs synchronously one level deeper, passing the sub-agent's events on as progress, and ends with the result line", async () => {
    const { runner, runs } = fakeRunner();
    const tool = createAgentTool(registry, { parentModel: "test-small" });
    tool.setRunner(runner);
    const signal = new AbortController().signal;
    const events: ToolEvent[] = [];
    const done = (async () => {
      for await (const e of tool.call({ description: "d", prompt: "做事", subagent_type: "general-purpose", model: " gpt-x " }, ctx({ signal, depth: 1 })))
        events.push(e);
    })();
    await flush();
    const { request } = runs[0]!;
    expect(request).toMatchObject({ prompt: "做事", depth: 2, parentSignal: signal, parentModel: "test-small", parentConversationId: "conv_1", parentAssistantMessageId: "msg_a" });
    expect(request.agent.model).toBe("gpt-x");
    expect(request.promptContext).toEqual({ userId: "u1" });
    request.onEvent!({ type: "message_start" });
    await flush();
    expect(events).toEqual([{ type: "progress", data: { type: "message_start" } }]);
    runs[0]!.done.resolve(result());
    await done;
    expect(lastFinal(events)).toEqual({ type: "final", content: "【general-purpose】调用 2 工具 · in=10 out=5 · 结束:end_turn\n\n结论", isError: false });
  });

  it("makes an unsuccessful or throwing run an error result, never a failed call", async () => {
    const { runner, runs } = fakeRunner();
    const tool = createAgentTool(registry);
    tool.setRunner(runner);
    const input = { description: "d", prompt: "p", subagent_type: "plan" };
    const first = collect(tool.call(input, ctx()));
    await flush();
    runs[0]!.done.resolve(result({ success: false, endReason: "depth_limit", finalText: "拒绝" }));
    expect(lastFinal(await first)).toMatchObject({ isError: true, content: "【plan】调用 2 工具 · in=10 out=5 · 结束:depth_limit\n\n拒绝" });
    const second = collect(tool.call(input, ctx()));
    await flush();
    runs[1]!.done.reject(new Error("炸了"));
    expect(lastFinal(await second)).toMatchObject({ isError: true, content: "【plan】调用 0 工具 · in=0 out=0 · 结束:exception\n\n子 agent 异常:炸了" });
  });

  describe("in the background", () => {
    function setup() {
      const { runner, runs } = fakeRunner();
      const tasks = new AsyncAgentTaskList();
      const tool = createAgentTool(registry);
      tool.setRunner(runner);
      tool.setTaskList(tasks);
      const read = createReadAsyncTaskTool(tasks);
      const start = async (turn = new AbortController()) => {
        const events = await collect(tool.call({ description: "整理", prompt: "p", subagent_type: "explore", run_in_background: true }, ctx({ signal: turn.signal })));
        const id = /task_id: (\S+)/.exec(lastFinal(events).content)![1]!;
        return { events, id };
      };
      const report = async (id: string) => lastFinal(await collect(read.call({ task_id: id }, ctx())));
      return { runs, tasks, start, report };
    }

    it("answers with the task id at once, runs on the task's own signal, and completes", async () => {
      const { runs, tasks, start, report } = setup();
      const turn = new AbortController();
      const { events, id } = await start(turn);
      expect(lastFinal(events).content).toBe(
        [
          "已启动后台子 agent 任务",
          `task_id: ${id}`,
          "agent: explore",
          "描述: 整理",
          "",
          `稍后用 read_async_task(task_id="${id}") 查询进度;用户在"设置 → 后台任务"也能看到此任务并取消。`,
        ].join("\n"),
      );
      expect(id).toMatch(/^asyncagent_\d+_[0-9a-f]{4}$/);
      expect(tasks.findById(id)).toMatchObject({ status: "running", agentType: "explore", description: "整理", prompt: "p" });
      expect((await report(id)).content.endsWith("\n\n任务还在跑,稍后再查。")).toBe(true);
      turn.abort();
      expect(runs[0]!.request.parentSignal!.aborted).toBe(false);
      expect(runs[0]!.request.onEvent).toBeUndefined();
      runs[0]!.done.resolve(result({ finalText: "报告" }));
      await flush();
      expect(tasks.findById(id)).toMatchObject({ status: "completed", output: "报告", error: null, toolCallCount: 2, inputTokens: 10, outputTokens: 5 });
      expect((await report(id)).content.split("\n").slice(3)).toEqual([
        "status: completed",
        expect.stringMatching(/^elapsed_seconds: \d+$/),
        "tool_call_count: 2",
        "input_tokens: 10",
        "output_tokens: 5",
        "",
        "--- output ---",
        "报告",
      ]);
    });

    it("fails with the end reason, or with the exception's message", async () => {
      const { runs, tasks, start, report } = setup();
      const a = await start();
      runs[0]!.done.resolve(result({ success: false, endReason: "max_turns", finalText: "一半" }));
      const b = await start();
      const error = vi.spyOn(console, "error").mockImplementation(() => {});
      runs[1]!.done.reject(new Error("崩了"));
      await flush();
      expect(tasks.findById(a.id)).toMatchObject({ status: "failed", error: "结束原因:max_turns", output: "一半" });
      expect((await report(a.id)).content).toMatch(/\n\nerror: 结束原因:max_turns\n\n--- partial output ---\n一半$/);
      expect(tasks.findById(b.id)).toMatchObject({ status: "failed", error: "崩了" });
      expect(error).toHaveBeenCalledWith(`[AsyncAgent ${b.id}] 异常:`, expect.any(Error));
    });

    it("stays cancelled when its run completes afterwards", async () => {
      const { runs, tasks, start, report } = setup();
      const { id } = await start();
      tasks.cancel(id);
      expect(runs[0]!.request.parentSignal!.aborted).toBe(true);
      runs[0]!.done.resolve(result({ finalText: "晚了" }));
      await flush();
      expect(tasks.findById(id)).toMatchObject({ status: "cancelled", error: "已被用户取消", output: null });
      expect((await report(id)).content.endsWith("\n\nerror: 已被用户取消")).toBe(true);
    });
  });
});

describe("read_async_task", () => {
  const task = (over: Partial<AsyncAgentTask>): AsyncAgentTask => ({
    id: "asyncagent_1_abcd",
    agentType: "plan",
    description: "拆解",
    prompt: "p",
    status: "pending",
    createdAt: 0,
    startedAt: null,
    endedAt: null,
    output: null,
    error: null,
    toolCallCount: 0,
    inputTokens: 0,
    outputTokens: 0,
    abortController: new AbortController(),
    ...over,
  });
  const header = (status: string, seconds = 0) => [
    "task_id: asyncagent_1_abcd",
    "agent: plan",
    "description: 拆解",
    `status: ${status}`,
    `elapsed_seconds: ${seconds}`,
    "tool_call_count: 0",
    "input_tokens: 0",
    "output_tokens: 0",
  ];

  it.each([
    ["pending", task({}), [...header("pending"), "", "任务还在跑,稍后再查。"]],
    ["running", task({ status: "running", startedAt: 1000 }), [...header("running", 9), "", "任务还在跑,稍后再查。"]],
    ["completed without text", task({ status: "completed", startedAt: 1000, endedAt: 4999 }), [...header("completed", 3), "", "--- output ---", "(无文本输出)"]],
    ["failed without error", task({ status: "failed" }), [...header("failed"), "", "error: 未知"]],
    ["cancelled", task({ status: "cancelled", error: "已被用户取消" }), [...header("cancelled"), "", "error: 已被用户取消"]],
    ["interrupted: the header only", task({ status: "interrupted", error: "应用意外关闭，任务已中断", output: "x" }), header("interrupted")],
  ])("%s", (_name, t, lines) => {
    expect(asyncTaskReport(t, 10_000)).toBe(lines.join("\n"));
  });

  it("refuses a blank id and reports an unknown one; a task restored after a restart is interrupted", async () => {
    const tasks = new AsyncAgentTaskList();
    const tool = createReadAsyncTaskTool(tasks);
    expect(await tool.checkPermissions!({ task_id: " " }, ctx())).toEqual({ allowed: false, denyReason: "task_id 不能为空" });
    expect(lastFinal(await collect(tool.call({ task_id: "x" }, ctx())))).toEqual({
      type: "final",
      content: '未找到任务 id "x"。可能 id 错了,或任务已被用户从列表清理。',
      isError: true,
    });
    const { abortController: _c, ...running } = task({ status: "running", startedAt: 1 });
    tasks.restoreFromSnapshot([running]);
    const text = lastFinal(await collect(tool.call({ task_id: "asyncagent_1_abcd" }, ctx()))).content;
    expect(text.split("\n")).toHaveLength(8);
    expect(text).toContain("status: interrupted");
  });
});
