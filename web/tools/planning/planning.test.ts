import { afterEach, describe, expect, it, vi } from "vitest";
import { z } from "zod";
import {
  ApprovalQueue,
  PermissionModeService,
  type ModeStorage,
  type PlanApprovalItem,
  type QuestionItem,
} from "../../engine/permissions";
import type { PermissionMode } from "../../engine/permission_types";
import { toolContext } from "../../engine/tests/helpers";
import type { Tool, ToolEvent } from "../../engine/tool";
import {
  createAskUserQuestionTool,
  createEnterPlanModeTool,
  createExitPlanModeTool,
  createPushNotificationTool,
  createSleepTool,
  createTodoStore,
  createTodoWriteTool,
  createToolSearchTool,
  PLAN_MODE_TEXT,
  SKIPPED_ANSWER,
  type NotificationPort,
} from ".";

const storage = (): ModeStorage => {
  const data: Record<string, string> = {};
  return { getItem: (k) => data[k] ?? null, setItem: (k, v) => void (data[k] = v) };
};

const ctxWith = toolContext;

async function run(tool: Tool, input: Record<string, unknown>, ctx = ctxWith()) {
  const events: ToolEvent[] = [];
  for await (const e of tool.call(input, ctx)) events.push(e);
  const final = events.find((e) => e.type === "final");
  return { events, progress: events.filter((e) => e.type === "progress").map((e) => e.data), final };
}

/** Starts a waiting tool and returns once its item is in the queue. */
async function startWaiting(tool: Tool, input: Record<string, unknown>, queue: ApprovalQueue, ctx = ctxWith()) {
  const done = run(tool, input, ctx);
  await vi.waitFor(() => expect(queue.getSnapshot()).toBeDefined());
  return { done, item: queue.getSnapshot()! };
}

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("plan mode tools", () => {
  function setup(start: PermissionMode) {
    const mode = new PermissionModeService(storage());
    mode.setMode(start);
    const queue = new ApprovalQueue();
    return { mode, queue, enter: createEnterPlanModeTool(mode), exit: createExitPlanModeTool(mode, queue) };
  }

  it("enter_plan_mode in a sub-agent is an error and leaves the mode", async () => {
    const { mode, enter } = setup("auto");
    const { final } = await run(enter, {}, ctxWith({ depth: 1 }));
    expect(final).toEqual({
      type: "final",
      content: "enter_plan_mode 仅在主 agent 内可用（当前 depth=1）。子 agent 应直接完成任务，不切 permission mode。",
      isError: true,
    });
    expect(mode.getMode()).toBe("auto");
  });

  it.each<PermissionMode>(["auto", "acceptEdits", "default"])("a plan entered from %s and approved returns there", async (start) => {
    const { mode, queue, enter, exit } = setup(start);
    expect((await run(enter, {})).final).toEqual({ type: "final", content: PLAN_MODE_TEXT, isError: false });
    expect(mode.getMode()).toBe("plan");
    const { done, item } = await startWaiting(exit, { plan: "  ## 计划\n1. 读文件  " }, queue);
    expect(item).toMatchObject({ kind: "plan_approval", plan: "## 计划\n1. 读文件" });
    expect(item.id).toMatch(/^plan_\d+_[0-9a-z]{1,6}$/);
    (item as PlanApprovalItem).approve();
    (item as PlanApprovalItem).reject("late");
    const { final, progress } = await done;
    expect(progress).toEqual([{ awaiting_plan_approval: true, planId: item.id }]);
    expect(final).toEqual({
      type: "final",
      content: `用户已批准计划。权限 mode 已还原到 \`${start}\`，按计划步骤开始执行；遇到问题可随时用 ask_user_question 补充确认。`,
      isError: false,
    });
    expect(mode.getMode()).toBe(start);
    expect(queue.getSnapshot()).toBeUndefined();
  });

  it("exit_plan_mode outside plan mode reports default and leaves the mode", async () => {
    const { mode, queue, exit } = setup("bypass");
    const { done, item } = await startWaiting(exit, { plan: "x" }, queue);
    (item as PlanApprovalItem).approve();
    expect((await done).final?.type === "final" && (await done).final).toMatchObject({ content: expect.stringContaining("`default`") });
    expect(mode.getMode()).toBe("bypass");
  });

  it.each([
    ["  改成两步  ", "用户拒绝了计划并提供了修改意见：\n\n改成两步\n\n请根据以上反馈修订计划，然后再次调用 exit_plan_mode 提交（当前仍处于 plan mode，写工具仍被拒）。"],
    ["   ", "用户拒绝了计划（未提供具体原因）。请重新审视计划，修订后再次提交（当前仍处于 plan mode）。"],
    [undefined, "用户拒绝了计划（未提供具体原因）。请重新审视计划，修订后再次提交（当前仍处于 plan mode）。"],
  ])("a rejection with feedback %j keeps plan mode", async (feedback, text) => {
    const { mode, queue, enter, exit } = setup("default");
    await run(enter, {});
    const { done, item } = await startWaiting(exit, { plan: "p" }, queue);
    (item as PlanApprovalItem).reject(feedback);
    expect((await done).final).toEqual({ type: "final", content: text, isError: false });
    expect(mode.getMode()).toBe("plan");
  });

  it("refuses an empty plan and a turn aborted before the call", async () => {
    const { exit } = setup("default");
    expect((await run(exit, { plan: "  " })).final).toMatchObject({ content: "plan 不能为空", isError: true });
    const abort = new AbortController();
    abort.abort();
    expect((await run(exit, { plan: "p" }, ctxWith({ signal: abort.signal }))).final).toMatchObject({
      content: "调用前已被中断",
      isError: true,
    });
  });
});

describe("waiting tools and aborts", () => {
  it.each([
    ["exit_plan_mode", { plan: "p" }, "计划审批被中断(cancelled by signal)。AI 可基于已有信息继续。"],
    ["ask_user_question", { question: "哪个?" }, "用户未回答(cancelled by signal)。AI 可基于现有信息继续。"],
  ])("an abort of %s removes its item", async (name, input, text) => {
    const queue = new ApprovalQueue();
    const mode = new PermissionModeService(storage());
    const tool = name === "exit_plan_mode" ? createExitPlanModeTool(mode, queue) : createAskUserQuestionTool(queue);
    const abort = new AbortController();
    const { done } = await startWaiting(tool, input, queue, ctxWith({ signal: abort.signal }));
    abort.abort();
    expect((await done).final).toEqual({ type: "final", content: text, isError: true });
    expect(queue.getSnapshot()).toBeUndefined();
  });
});

describe("ask_user_question", () => {
  it("keeps only non-empty options and answers with the choice, a skip, or nothing for a blank question", async () => {
    const queue = new ApprovalQueue();
    const tool = createAskUserQuestionTool(queue);
    const a = await startWaiting(tool, { question: "  选哪个?  ", options: ["", "A"] }, queue);
    expect(a.item).toMatchObject({ kind: "question", question: "选哪个?", options: ["A"] });
    expect(a.item.id).toMatch(/^q_\d+_[0-9a-z]{1,6}$/);
    (a.item as QuestionItem).resolve("A");
    (a.item as QuestionItem).dismiss();
    const answered = await a.done;
    expect(answered.progress).toEqual([{ awaiting_user: true, questionId: a.item.id, question: "选哪个?", options: ["A"] }]);
    expect(answered.final).toEqual({ type: "final", content: "A", isError: false });

    const b = await startWaiting(tool, { question: "随便说", options: ["", " "] }, queue);
    expect((b.item as QuestionItem).options).toBeUndefined();
    (b.item as QuestionItem).dismiss();
    expect((await b.done).final).toEqual({ type: "final", content: SKIPPED_ANSWER, isError: false });

    expect((await run(tool, { question: "  " })).final).toMatchObject({ content: "question 不能为空", isError: true });
    expect(queue.getSnapshot()).toBeUndefined();
  });
});

describe("todo_write", () => {
  it.each([
    [{ todos: "x" }, "todos 必须是数组"],
    [{ todos: [1] }, "todos 每项必须是对象"],
    [{ todos: [{ content: "  ", status: "pending" }] }, "每个 todo 的 content 不能为空"],
    [{ todos: [{ content: "a", status: "done" }] }, "status 必须是 pending / in_progress / completed，收到: done"],
  ])("refuses %j", async (input, text) => {
    const store = createTodoStore();
    expect((await run(createTodoWriteTool(store), input)).final).toEqual({ type: "final", content: text, isError: true });
    expect(store.get("conv_1")).toEqual([]);
  });

  it("replaces the list, reports it, and an empty list clears it", async () => {
    const store = createTodoStore();
    const tool = createTodoWriteTool(store);
    let notified = 0;
    store.subscribe(() => notified++);
    const { final } = await run(tool, {
      todos: [
        { content: " 读代码 ", status: "completed" },
        { content: "写测试", status: "in_progress", activeForm: " 正在写测试 " },
        { content: "提交", status: "pending", activeForm: "  " },
      ],
    });
    expect(final?.type === "final" && final.content).toBe(
      "Todo 列表已更新（共 3 项，1 条进行中）：\n- [已完成] 读代码\n- [进行中] 写测试（正在写测试）\n- [待做] 提交",
    );
    expect(store.get("conv_1")).toEqual([
      { content: "读代码", status: "completed" },
      { content: "写测试", status: "in_progress", activeForm: "正在写测试" },
      { content: "提交", status: "pending" },
    ]);
    expect(store.get("conv_other")).toEqual([]);
    expect(store.get(undefined)).toBe(store.get("conv_other"));
    expect((await run(tool, { todos: [] })).final).toMatchObject({ content: "Todo 列表已清空。", isError: false });
    expect(store.get("conv_1")).toEqual([]);
    expect(notified).toBe(2);
  });
});

describe("tool_search", () => {
  const deferred = (name: string, description = ""): Tool => ({
    name,
    description,
    inputSchema: z.object({ x: z.string() }),
    isConcurrencySafe: true,
    isDestructive: false,
    isDeferred: true,
    maxResultChars: 100,
    call: () => ({ [Symbol.asyncIterator]: () => ({ next: () => Promise.resolve({ done: true as const, value: undefined }) }) }),
  });
  const tools = [
    deferred("mcp__sheets__read_cells", "Read cells of a spreadsheet"),
    deferred("mcp__slack__send_message", "Send a chat message"),
    deferred("mcp__mail__send", "Send an email; read receipts optional"),
  ];
  const search = async (query: string, list = tools) => {
    const ctx = ctxWith();
    const { final } = await run(createToolSearchTool(() => list), { query }, ctx);
    return { final: final as Extract<ToolEvent, { type: "final" }>, discovered: [...ctx.discoveredTools] };
  };

  it("select: loads the found names and passes over missing ones", async () => {
    const { final, discovered } = await search("SELECT: mcp__mail__send , missing ,");
    expect(discovered).toEqual(["mcp__mail__send"]);
    expect(final.isError).toBe(false);
    expect(final.content).not.toContain("missing");
    const lines = final.content.split("\n");
    expect(lines.slice(0, 3)).toEqual(["找到 1 个工具的 schema(可直接调用):", "", "<functions>"]);
    expect(lines[lines.length - 1]).toBe("</functions>");
    const fn = JSON.parse(lines[3]!.replace(/^<function>/, "").replace(/<\/function>$/, ""));
    expect(fn).toMatchObject({ name: "mcp__mail__send", parameters: { type: "object", properties: { x: { type: "string" } } } });
  });

  it("select: with nothing found is an error listing the deferred tools", async () => {
    const { final, discovered } = await search("select:x,y");
    expect(final).toEqual({
      type: "final",
      content: "未找到工具:x, y。\n可用的延迟工具:\nmcp__sheets__read_cells\nmcp__slack__send_message\nmcp__mail__send",
      isError: true,
    });
    expect(discovered).toEqual([]);
  });

  it("keywords score 10 for a name part and 2 for the description, ties in list order", async () => {
    // mail: "send" in name and description (12) + "read" in its description (2) = 14;
    // sheets: "read" (12) and slack: "send" (12) tie and keep the list's order.
    const { discovered } = await search("send read");
    expect(discovered).toEqual(["mcp__mail__send", "mcp__sheets__read_cells", "mcp__slack__send_message"]);
    // Folded underscores: "slack" is a part of the name.
    expect((await search("slack")).discovered).toEqual(["mcp__slack__send_message"]);
    // A description-only hit ranks below a name hit.
    expect((await search("email mail")).discovered).toEqual(["mcp__mail__send"]);
  });

  it("keeps at most five matches", async () => {
    const many = Array.from({ length: 7 }, (_, i) => deferred(`mcp__s__tool${i}`));
    const { discovered, final } = await search("tool", many);
    expect(discovered).toEqual(many.slice(0, 5).map((t) => t.name));
    expect(final.content.startsWith("找到 5 个工具")).toBe(true);
  });

  it("an unmatched keyword is not an error; an empty query is", async () => {
    expect((await search("zebra")).final).toEqual({
      type: "final",
      content: '没有匹配 "zebra" 的工具。\n可用的延迟工具:\nmcp__sheets__read_cells\nmcp__slack__send_message\nmcp__mail__send',
      isError: false,
    });
    expect((await search("  ")).final).toEqual({ type: "final", content: "InputValidationError: query 不能为空", isError: true });
  });
});

describe("sleep", () => {
  it.each([
    [5, 100],
    [120000, 60000],
    [2500, 2500],
  ])("%d ms waits %d ms", async (asked, waited) => {
    vi.useFakeTimers();
    const pending = run(createSleepTool(), { duration_ms: asked, reason: "等构建" });
    await vi.advanceTimersByTimeAsync(waited - 1);
    let settled = false;
    void pending.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const { final, progress } = await pending;
    expect(progress).toEqual([{ note: `等待 ${waited} ms：等构建` }]);
    expect(final).toEqual({ type: "final", content: `已等待 ${waited} ms。`, isError: false });
  });

  it("an abort ends the wait early, and an aborted turn does not wait", async () => {
    vi.useFakeTimers();
    const abort = new AbortController();
    const pending = run(createSleepTool(), { duration_ms: 60000 }, ctxWith({ signal: abort.signal }));
    await vi.advanceTimersByTimeAsync(10);
    abort.abort();
    const { final, progress } = await pending;
    expect(progress).toEqual([]);
    expect(final).toEqual({ type: "final", content: "等待已被取消。", isError: false });
    expect((await run(createSleepTool(), { duration_ms: 100 }, ctxWith({ signal: abort.signal }))).final).toEqual({
      type: "final",
      content: "已取消等待。",
      isError: false,
    });
  });
});

describe("push_notification", () => {
  function port(over: Partial<NotificationPort> = {}) {
    const shown: { title: string; body?: string }[] = [];
    const requested: number[] = [];
    const p: NotificationPort = {
      webviewPermission: () => "default",
      requestWebviewPermission: async () => {
        requested.push(1);
        return "denied";
      },
      hostPermissionGranted: async () => true,
      show: async (o) => void shown.push(o),
      ...over,
    };
    return { p, shown, requested };
  }

  it("cuts the title to 100 and the body to 200 characters", async () => {
    const { p, shown } = port();
    const title = "标".repeat(150);
    const { final } = await run(createPushNotificationTool(p), { title, body: "b".repeat(250) });
    expect(shown).toEqual([{ title: "标".repeat(100), body: "b".repeat(200) }]);
    expect(final).toEqual({ type: "final", content: `通知已发送:「${"标".repeat(100)}」`, isError: false });
  });

  it.each<[string, Partial<NotificationPort>, boolean, boolean]>([
    ["webview granted", { webviewPermission: () => "granted", hostPermissionGranted: async () => false }, true, false],
    ["webview denied, request refused", { webviewPermission: () => "denied" }, false, true],
    ["undecided, host grants", {}, true, false],
    ["undecided, host refuses, request granted", { hostPermissionGranted: async () => false, requestWebviewPermission: async () => "granted" }, true, false],
    ["undecided, host refuses, request refused", { hostPermissionGranted: async () => false }, false, true],
  ])("permission: %s", async (_name, over, sent, askedWebview) => {
    const { p, shown, requested } = port(over);
    const requestSpy = over.requestWebviewPermission ? vi.fn(over.requestWebviewPermission) : undefined;
    if (requestSpy) p.requestWebviewPermission = requestSpy;
    const { final } = await run(createPushNotificationTool(p), { title: "t", body: "b" });
    expect(shown.length).toBe(sent ? 1 : 0);
    if (!sent) expect(final).toEqual({ type: "final", content: "通知权限被拒绝，无法发送系统通知。", isError: true });
    if (!requestSpy) expect(requested.length > 0).toBe(askedWebview);
  });

  it("a failing service is reported", async () => {
    const { p } = port({
      show: async () => {
        throw new Error("桌面不可用");
      },
    });
    expect((await run(createPushNotificationTool(p), { title: "t", body: "b" })).final).toEqual({
      type: "final",
      content: "通知发送失败:桌面不可用",
      isError: true,
    });
  });
});
