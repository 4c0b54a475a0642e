// The five task tools: the model's own plan for the conversation, kept in the
// database. Every text input is trimmed; a field blank after trimming counts as
// not given. A task of another conversation is refused whatever its id.
import { z } from "zod";
import type { PermissionCheck, Tool, ToolEvent } from "../../engine/tool";
import { TASK_STATUSES, type AgentTask, type TaskChange, type TaskStore } from "./task_repo";

export const RATE_LIMIT_WINDOW_MS = 60_000;
export const RATE_LIMIT_MAX_CALLS = 15;
export const MAX_SUBJECT_LENGTH = 200;

export const RATE_LIMIT_TEXT =
  '创建任务过于频繁(60s 内 ≥15 次)。如果是处理大批量数据(比如 N 条同类条目),请改用 bash python 写循环 + 输出 xxx.csv 到对话工作目录,不要把每条数据都 task_create 成任务——task_create 是计划清单,不是数据库。参见系统提示中的"批量任务"准则。';

/**
 * The creation checks of the last minute, per conversation. One book serves the
 * whole process; each check records its time before the next one runs, so the
 * parallel calls of one answer count one by one.
 */
export class CreationRateBook {
  readonly #times = new Map<string, number[]>();
  readonly #now: () => number;

  constructor(now: () => number = Date.now) {
    this.#now = now;
  }

  /** Records a creation and answers true, or answers false when the window is full. */
  admit(conversationId: string): boolean {
    const now = this.#now();
    const recent = (this.#times.get(conversationId) ?? []).filter((t) => now - t <= RATE_LIMIT_WINDOW_MS);
    if (recent.length >= RATE_LIMIT_MAX_CALLS) {
      this.#times.set(conversationId, recent);
      return false;
    }
    recent.push(now);
    this.#times.set(conversationId, recent);
    return true;
  }
}

const processRateBook = new CreationRateBook();

/** Status mark of a task line. */
export function statusMark(task: Pick<AgentTask, "status">): string {
  if (task.status === "completed") return "[x]";
  if (task.status === "in_progress") return "[>]";
  return "[ ]";
}

/** One line of a task list: mark, id and subject, with the activeForm of a task in progress. */
export function taskLine(task: AgentTask): string {
  const form = task.status === "in_progress" && task.activeForm ? ` (${task.activeForm})` : "";
  return `${statusMark(task)} ${task.id}: ${task.subject}${form}`;
}

/** The trimmed text of an input field, or none when it is missing or blank. */
function field(input: Record<string, unknown>, key: string): string | undefined {
  const value = input[key];
  if (typeof value !== "string") return undefined;
  const trimmed = value.trim();
  return trimmed === "" ? undefined : trimmed;
}

// The tools' inputs, made once: each schema is converted for the model once, whichever engine
// the tools are made for.
const TASK_CREATE_INPUT = z.object({
  subject: z.string().describe('任务标题(短),例:"读月考成绩.xlsx 取出三年级一班数据"'),
  activeForm: z.string().optional().describe('in_progress 时显示的现在分词(可选)。例:"正在读月考成绩"'),
  metadata: z.string().optional().describe("可选 JSON 字符串,LLM 自由附加信息"),
});
const TASK_GET_INPUT = z.object({ taskId: z.string().describe("任务 id(由 task_create 返回的 task_xxx 格式)") });
const TASK_UPDATE_INPUT = z.object({
  taskId: z.string().describe("task_create 返回的 id"),
  subject: z.string().optional(),
  activeForm: z.string().optional(),
  status: z.enum([...TASK_STATUSES, ""]).optional(),
  metadata: z.string().optional(),
});
const TASK_LIST_INPUT = z.object({});
const TASK_STOP_INPUT = z.object({
  taskId: z.string().describe("要取消的任务 id"),
  reason: z.string().optional().describe("取消原因(可选),写入 metadata 供审计"),
});

const allow: PermissionCheck = { allowed: true };
const deny = (denyReason: string): PermissionCheck => ({ allowed: false, denyReason });

function checkTaskId(input: Record<string, unknown>): Promise<PermissionCheck> {
  return Promise.resolve(field(input, "taskId") ? allow : deny("taskId 不能为空"));
}

const final = (content: string, isError = false): ToolEvent => ({ type: "final", content, isError });

const SHARED = `Tasks are scoped to the current conversation: each belongs to the conversation it was created in and cannot be read or changed from another one. The user sees the task list, so write subjects in plain language. A task's status is one of pending / in_progress / completed / cancelled.`;

const CREATE_DESCRIPTION = `Create one task of the conversation's plan (one task per call). Use it proactively for work of 3 or more steps.

${SHARED}

Fields:
- subject: a short imperative title, e.g. "Read the grades sheet and extract class 1".
- activeForm: the present-continuous form shown while the task is in progress (optional; falls back to the subject).
- metadata: optional JSON text for related information, e.g. paths of the files involved.

## When to use
- Complex or multi-step work (3 or more distinct steps).
- The user explicitly asks for a plan or a task list.
- The user gives several things to do at once.
- New instructions arrive: capture them as tasks.
- Mark a task in_progress (task_update) before starting it and completed right after finishing it.

## When NOT to use
- A single, simple step: just do it.
- To list a task again that already exists: update it instead.
- When you will never advance the statuses: a plan that is never updated misleads the user.

## Recommended workflow
1. Create 3 to 5 tasks in one round of calls.
2. Mark the first in_progress before step 1.
3. When a step is done, mark it completed and the next one in_progress.
4. When the plan changes, rename tasks (task_update) or cancel the ones that no longer apply (task_stop).

This is a plan, not a database: for batches of similar items use bash with a Python loop and write a CSV instead.`;

const UPDATE_DESCRIPTION = `Update one task of the conversation (one task per call): its status, subject, activeForm or metadata.

${SHARED}

The common use is moving a task pending → in_progress → completed, and cancelled for a task that no longer applies.
Only mark a task completed when it is fully done: never while tests fail, the work is partial, errors are unresolved or needed files are missing. Fields left out keep their value.`;

const LIST_DESCRIPTION = `List all tasks of the current conversation with id, subject, activeForm and status, in plan order.

${SHARED}

The task list already reaches you before every model call, so do not call this on every message; use it when you need the ids.`;

const GET_DESCRIPTION = `Show the full details of one task of the current conversation (subject, status, activeForm, metadata, times). Use it before updating an older task whose details you no longer have.

${SHARED}`;

const STOP_DESCRIPTION = `Mark a task of the current conversation cancelled: when it is blocked, the user aborted it, or it is no longer needed. A cancelled task stays in the list. An optional reason is kept in its metadata for the record.

${SHARED}

Not for finished tasks (mark them completed with task_update) nor for paused ones (leave them pending).`;

export interface TaskToolOptions {
  /** The creation bookkeeping; the process's own unless given. */
  rateBook?: CreationRateBook;
  now?: () => number;
}

/** The tools over the turn's task store, in the order of the tool list. */
export function createTaskTools(store: TaskStore, options: TaskToolOptions = {}): Tool[] {
  const rateBook = options.rateBook ?? processRateBook;
  const now = options.now ?? Date.now;

  /**
   * The call of a tool about one task: a missing task and one of another
   * conversation are refused with the tool's texts, whatever the id.
   */
  function onOwnTask(
    texts: (id: string) => { missing: string; foreign: string },
    answer: (task: AgentTask, input: Record<string, unknown>, missing: string) => Promise<ToolEvent>,
  ): Tool["call"] {
    return async function* (input, ctx) {
      const id = field(input, "taskId") ?? "";
      const { missing, foreign } = texts(id);
      const task = await store.getById(id);
      if (!task) yield final(missing, true);
      else if (task.conversationId !== ctx.conversationId) yield final(foreign, true);
      else yield await answer(task, input, missing);
    };
  }

  const taskCreate: Tool = {
    name: "task_create",
    description: CREATE_DESCRIPTION,
    inputSchema: TASK_CREATE_INPUT,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 1000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions(input, ctx) {
      const subject = field(input, "subject");
      if (!subject) return Promise.resolve(deny("subject 不能为空"));
      if (subject.length > MAX_SUBJECT_LENGTH) {
        return Promise.resolve(deny(`subject 过长(${subject.length} > ${MAX_SUBJECT_LENGTH});任务标题应该简短`));
      }
      return Promise.resolve(rateBook.admit(ctx.conversationId) ? allow : deny(RATE_LIMIT_TEXT));
    },
    async *call(input, ctx) {
      const subject = field(input, "subject") ?? "";
      const task = await store.create({
        conversationId: ctx.conversationId,
        subject,
        activeForm: field(input, "activeForm") ?? null,
        metadata: field(input, "metadata") ?? null,
      });
      yield final(`已创建任务 ${task.id}: ${task.subject}`);
    },
  };

  const taskGet: Tool = {
    name: "task_get",
    description: GET_DESCRIPTION,
    inputSchema: TASK_GET_INPUT,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 2000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions: checkTaskId,
    call: onOwnTask(
      (id) => ({ missing: `任务 ${id} 不存在。`, foreign: `任务 ${id} 不属于当前对话,无法访问。` }),
      (task) => {
        const lines = [`任务 ${task.id}:`, `  subject: ${task.subject}`, `  status: ${task.status}`];
        if (task.activeForm) lines.push(`  activeForm: ${task.activeForm}`);
        if (task.metadata) lines.push(`  metadata: ${task.metadata}`);
        lines.push(`  createdAt: ${new Date(task.createdAt).toISOString()}`, `  updatedAt: ${new Date(task.updatedAt).toISOString()}`);
        return Promise.resolve(final(lines.join("\n")));
      },
    ),
  };

  const updateOwnTask = onOwnTask(
    (id) => ({
      missing: `任务 ${id} 不存在(可能已被删除)。用 task_list 看当前任务清单。`,
      foreign: `任务 ${id} 不属于当前对话——任务跟对话绑定,不能跨对话操作`,
    }),
    async ({ id }, input, missing) => {
      const change: TaskChange = { id };
      for (const key of ["subject", "activeForm", "status", "metadata"] as const) {
        const value = field(input, key);
        if (value !== undefined) change[key] = value;
      }
      const task = await store.update(change);
      return task ? final(`已更新 ${task.id}: status=${task.status} subject=${task.subject}`) : final(missing, true);
    },
  );

  const taskUpdate: Tool = {
    name: "task_update",
    description: UPDATE_DESCRIPTION,
    inputSchema: TASK_UPDATE_INPUT,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 1000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions: checkTaskId,
    async *call(input, ctx) {
      // A failing store ends this call with its message rather than the pipeline's error.
      try {
        yield* updateOwnTask(input, ctx);
      } catch (err) {
        yield final(err instanceof Error ? err.message : String(err), true);
      }
    },
  };

  const taskList: Tool = {
    name: "task_list",
    description: LIST_DESCRIPTION,
    inputSchema: TASK_LIST_INPUT,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 5000,
    requiresApproval: () => Promise.resolve(false),
    async *call(_input, ctx) {
      const tasks = await store.listByConversation(ctx.conversationId);
      if (tasks.length === 0) {
        yield final("当前对话没有任务。可以用 task_create 列计划。");
        return;
      }
      yield final([`共 ${tasks.length} 个任务:`, ...tasks.map(taskLine)].join("\n"));
    },
  };

  const taskStop: Tool = {
    name: "task_stop",
    description: STOP_DESCRIPTION,
    inputSchema: TASK_STOP_INPUT,
    isConcurrencySafe: false,
    isDestructive: false,
    maxResultChars: 1000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions: checkTaskId,
    call: onOwnTask(
      (id) => ({ missing: `任务 ${id} 不存在。`, foreign: `任务 ${id} 不属于当前对话,无法操作。` }),
      async ({ id, status }, input) => {
        if (status === "cancelled") return final(`任务 ${id} 已经是取消状态。`);
        const reason = field(input, "reason");
        const change: TaskChange = { id, status: "cancelled" };
        if (reason) change.metadata = JSON.stringify({ cancelReason: reason, cancelledAt: new Date(now()).toISOString() });
        await store.update(change);
        return final(reason ? `任务 ${id} 已取消。原因:${reason}` : `任务 ${id} 已取消。`);
      },
    ),
  };

  return [taskCreate, taskGet, taskUpdate, taskList, taskStop];
}
