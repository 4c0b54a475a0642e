// The task store against the real host's database, and the task list reaching the
// model as a system reminder in a real engine turn against the stand-in backend.
// Other test files share the database, so every check looks at its own
// conversation's rows.
import { eq } from "drizzle-orm";
import { beforeAll, describe, expect, it } from "vitest";
import { createConversation } from "../../engine/conversation";
import { QueryEngine } from "../../engine/engine";
import { HttpAiProvider } from "../../engine/provider";
import { makeBackendTransport } from "../../engine/transport";
import { ApiClient } from "../../shell/api/client";
import { DbHandle, openDatabase } from "../../shell/db/handle";
import { agentTasks } from "../../shell/db/schema";
import { requestsOf, shareBackend, signIn } from "../../test/backend_control";
import { uniquePhone } from "../../test/control_client";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { createTaskTools } from "./task_tools";
import { TaskReminderSource } from "./task_reminder";
import { TaskRepo } from "./task_repo";

await shareBackend();

const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`task store through the host${skipReason()}`, () => {
  let clock = Date.UTC(2026, 4, 20, 6, 0, 0);
  const repo = new TaskRepo(undefined, () => clock);

  beforeAll(async () => {
    await openDatabase();
  });

  it("reads a created task back and orders by position, then by creation", async () => {
    const conv = uniqueId("conv");
    const first = await repo.create({ conversationId: conv, subject: "第一步", activeForm: "正在做第一步", metadata: '{"p":"a.txt"}' });
    expect(first).toEqual({
      id: expect.stringMatching(/^task_\d+_[0-9a-f]{4}$/),
      conversationId: conv,
      subject: "第一步",
      activeForm: "正在做第一步",
      status: "pending",
      metadata: '{"p":"a.txt"}',
      createdAt: clock,
      updatedAt: clock,
      position: clock,
    });
    clock += 1_000;
    const early = await repo.create({ conversationId: conv, subject: "插到最前", position: 5 });
    clock += 1_000;
    const sameLater = await repo.create({ conversationId: conv, subject: "同位置后建", position: 5 });
    await repo.create({ conversationId: uniqueId("conv"), subject: "别的对话" });
    expect(early).toMatchObject({ activeForm: null, metadata: null, position: 5 });
    expect((await repo.listByConversation(conv)).map((t) => t.subject)).toEqual(["插到最前", "同位置后建", "第一步"]);
    expect((await repo.listTasks(conv)).map((t) => t.id)).toEqual([early.id, sameLater.id, first.id]);
    expect(await repo.getById("task_0_0000")).toBeNull();
  });

  it("updates only the given fields and checks the status before writing", async () => {
    const conv = uniqueId("conv");
    const task = await repo.create({ conversationId: conv, subject: "写报告", metadata: "{}" });
    clock += 5_000;
    const updated = await repo.update({ id: task.id, status: "in_progress", activeForm: "正在写报告" });
    expect(updated).toEqual({ ...task, status: "in_progress", activeForm: "正在写报告", updatedAt: task.createdAt + 5_000 });
    clock += 5_000;
    await expect(repo.update({ id: task.id, status: "done", subject: "不该写入" })).rejects.toThrow(
      "status 必须是 pending/in_progress/completed/cancelled,实际:done",
    );
    const row = await DbHandle.select().from(agentTasks).where(eq(agentTasks.id, task.id)).get();
    expect(row).toMatchObject({ subject: "写报告", status: "in_progress", updatedAt: task.createdAt + 5_000 });
    expect(await repo.update({ id: "task_0_0000", subject: "x" })).toBeNull();
  });
});

describe.skipIf(!enabled)(`the turn's task read${skipReason()}`, () => {
  beforeAll(async () => {
    await openDatabase();
  });

  it("is the first reminder's list; a later reminder, or one after a write, reads the database again", async () => {
    let queries = 0;
    const repo = new TaskRepo(() => {
      queries++;
      return DbHandle;
    });
    const conv = uniqueId("conv");
    await repo.create({ conversationId: conv, subject: "读取成绩表" });
    const reminder = new TaskReminderSource(repo);
    const remind = async () => (await reminder.collect({ conversationId: conv }))[0]?.text ?? "";
    /** The database queries a step makes, and what it answers. */
    const step = async <T>(run: () => Promise<T>): Promise<[number, T]> => {
      const before = queries;
      const result = await run();
      return [queries - before, result];
    };
    expect((await step(() => repo.listTasks(conv)))[0]).toBe(1);
    expect(await step(remind)).toEqual([0, expect.stringContaining("读取成绩表")]);
    expect(await step(remind)).toEqual([1, expect.stringContaining("读取成绩表")]);
    expect((await step(() => repo.listTasks(conv)))[0]).toBe(1);
    expect((await step(() => repo.create({ conversationId: conv, subject: "写总结" })))[0]).toBe(2);
    expect(await step(remind)).toEqual([1, expect.stringContaining("写总结")]);
    // A read kept for one conversation is not another's.
    await repo.listTasks(conv);
    expect(await step(() => reminder.collect({ conversationId: uniqueId("conv") }))).toEqual([1, []]);
  });
});

describe.skipIf(!enabled)(`task reminder in an engine turn${skipReason()}`, () => {
  it("puts the conversation's task list in front of the last user message of the next request", async () => {
    const hosts = requireHosts();
    const phone = uniquePhone();
    let tokens = await signIn(phone);
    const client = new ApiClient({
      storage: {
        getAccessToken: () => tokens.accessToken,
        getRefreshToken: () => tokens.refreshToken,
        setAccessToken: (t) => void (tokens = { ...tokens, accessToken: t }),
        setRefreshToken: (t) => void (tokens = { ...tokens, refreshToken: t }),
      },
      onForceLogout: () => {},
      baseUrl: hosts.backendOrigin,
    });
    await openDatabase();
    const repo = new TaskRepo();
    const conversation = createConversation({ id: uniqueId("conv") });
    const engine = new QueryEngine({
      aiProvider: new HttpAiProvider({ transport: makeBackendTransport(client), retryBaseDelay: 50 }),
      promptComposer: { compose: () => ["测试系统段"] },
      tools: createTaskTools(repo),
      reminderBus: new TaskReminderSource(repo),
    });
    const userMessage = '/tool task_create {"subject":"读取成绩表","activeForm":"正在读取成绩表"}';
    for await (const _ of engine.submitMessage({
      userMessage,
      conversation,
      promptContext: { userId: "u" },
      modelId: "test-small",
      onMessagePersist: () => {},
    })) {
      // The events are not looked at here.
    }
    const [task] = await repo.listByConversation(conversation.id);
    expect(task?.subject).toBe("读取成绩表");

    const log = await requestsOf(phone, "/api/aiproxy/stream");
    expect(log).toHaveLength(2);
    const lastUser = (n: number) => {
      const messages = (log[n]!.body as { messages: { role: string; content: string }[] }).messages;
      return messages.filter((m) => m.role === "user").at(-1)!.content;
    };
    // No task yet when the turn began; the request after the tool call carries the list.
    expect(lastUser(0)).toBe(userMessage);
    expect(lastUser(1)).toBe(
      [
        "<system-reminder>",
        "当前对话任务清单(共 1 个):",
        `[ ] ${task!.id}: 读取成绩表`,
        "",
        "如果你之前 task_create 了任务但忘了 task_update 状态,**现在更新它们**:",
        "- 完成的任务 status='completed'",
        "- 开始新任务前 status='in_progress'",
        "</system-reminder>",
        "",
        userMessage,
      ].join("\n"),
    );
  });
});
