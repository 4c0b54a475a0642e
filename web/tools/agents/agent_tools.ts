// `agent` hands a self-contained sub-task to a sub-agent, waiting for it or letting
// it run in the background; `read_async_task` reads a background task's progress or
// result. A failure inside a sub-agent never fails the call's turn: it becomes an
// error result or a failed task.
import { z } from "zod";
import { newAsyncAgentId } from "../../engine/ids";
import { toolEvents, type Tool, type ToolEvent } from "../../engine/tool";
import { elapsedSeconds, type AsyncAgentTask, type AsyncAgentTaskList } from "../background/async_agent_task_list";
import type { AgentRegistry } from "./definitions";
import type { SubAgentRunner } from "./runner";

export const MAX_AGENT_PROMPT_CHARS = 2000;

const final = (content: string, isError = false): ToolEvent => ({ type: "final", content, isError });
const allow = () => Promise.resolve({ allowed: true });
const deny = (denyReason: string) => Promise.resolve({ allowed: false, denyReason });
const trimmed = (value: unknown): string => (typeof value === "string" ? value.trim() : "");
const message = (err: unknown): string => (err instanceof Error ? err.message : String(err));

const AGENT_DESCRIPTION = `Launches a sub-agent to autonomously handle a specific sub-task.

The sub-agent runs in an isolated context: it does not see this conversation, and you only see its final result. The available types are listed in the <available-subagents> section of the system prompt.

**NEVER dump raw data into the \`prompt\` field.** No tables, glossaries, long quotes or whole documents: give file paths instead. Your output tokens run out while writing a huge prompt, and the call's JSON gets cut off.
- Correct: "Summarise the three contracts in library/合同 and list their payment terms as a Markdown table."
- Wrong: pasting the three contracts' text into prompt.

Fields:
- description: a 3-5 word label shown in the UI.
- prompt: the task instruction, HARD CAP 2000 chars. It is all the sub-agent sees of the task.
- subagent_type: one of the names in <available-subagents>.
- model (optional): overrides the sub-agent's default model; "inherit" means the same model as you.
- run_in_background (optional, default false): start a background task and get its task_id at once; read it later with read_async_task.

The sub-agent's last text segment is the result.

Writing a good prompt:
- Be imperative and specific; never delegate understanding ("figure out what the user wants").
- Name the data source: "library/..." for the knowledge library, a bare file name for the working folder.
- Say what shape the output should have.

After the call:
- Do not guess the result before it arrives, and do not read back a file the sub-agent wrote just to check it.
- With run_in_background, tell the user the task runs in the background and that you will check it with read_async_task.

## When NOT to use
- Single-step tasks you can do with one tool call.
- Destructive operations that need the user's approval.
- Tasks that need this conversation's context.`;

const READ_DESCRIPTION = `Reads the progress or the final output of a background sub-agent task started with the agent tool and run_in_background: true.

- task_id must exactly match the "task_id: xxx" field of the agent tool's result.
- While the task is pending or running only its status and elapsed time come back: call again later.
- A "completed" task carries its output; "failed" and "cancelled" carry their error.

## When NOT to use
- With a made-up id (it returns "not found").
- To poll five times in three seconds: give the task time, or use monitor to wait.`;

export interface AgentToolOptions {
  /** The turn's chat model, which "inherit" means. */
  parentModel?: string;
}

export interface AgentTool extends Tool {
  setRunner(runner: SubAgentRunner): void;
  setTaskList(tasks: AsyncAgentTaskList): void;
}

function unknownTypeText(type: string, registry: AgentRegistry): string {
  return `未注册的 subagent_type "${type}"。可用:[${registry
    .listAll()
    .map((a) => a.name)
    .join(", ")}]`;
}

const AGENT_INPUT = z.object({
  description: z.string().describe('子任务的 3-5 字简短描述,显示在 UI 上(例:"查人教版二次函数")'),
  prompt: z
    .string()
    .max(MAX_AGENT_PROMPT_CHARS)
    .describe(
      "子 agent 看到的任务指令(它看不到主对话,只看到这段)。HARD CAP 2000 chars;不要塞原始数据(表格、长引用、整篇文档),改为给出文件路径。",
    ),
  subagent_type: z.string().describe("子 agent 类型(必须是 <available-subagents> 中某个 name)"),
  model: z.string().optional().describe('可选:覆盖子 agent 默认 model;"inherit" 表示跟主 agent 一致'),
  run_in_background: z
    .boolean()
    .optional()
    .describe("可选,默认 false。true 时启动后台任务并立即返回 task_id,之后用 read_async_task 查询"),
});

export function createAgentTool(registry: AgentRegistry, options: AgentToolOptions = {}): AgentTool {
  let runner: SubAgentRunner | null = null;
  let taskList: AsyncAgentTaskList | null = null;

  async function runDetached(task: AsyncAgentTask, request: Parameters<SubAgentRunner["run"]>[0], tasks: AsyncAgentTaskList) {
    tasks.update(task.id, { status: "running", startedAt: Date.now() });
    try {
      const result = await runner!.run(request);
      if (tasks.findById(task.id)?.status === "cancelled") return;
      tasks.update(task.id, {
        status: result.success ? "completed" : "failed",
        endedAt: Date.now(),
        output: result.finalText,
        error: result.success ? null : `结束原因:${result.endReason}`,
        toolCallCount: result.toolCallCount,
        inputTokens: result.inputTokens,
        outputTokens: result.outputTokens,
      });
    } catch (err) {
      console.error(`[AsyncAgent ${task.id}] 异常:`, err);
      if (tasks.findById(task.id)?.status === "cancelled") return;
      tasks.update(task.id, { status: "failed", endedAt: Date.now(), error: message(err) });
    }
  }

  return {
    name: "agent",
    description: AGENT_DESCRIPTION,
    inputSchema: AGENT_INPUT,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 100_000,
    requiresApproval: () => Promise.resolve(false),
    setRunner(next) {
      runner = next;
    },
    setTaskList(next) {
      taskList = next;
    },
    checkPermissions(input) {
      if (trimmed(input.description) === "") return deny("description 不能为空");
      if (trimmed(input.prompt) === "") return deny("prompt 不能为空");
      const type = trimmed(input.subagent_type);
      if (type === "") return deny("subagent_type 不能为空");
      if (!registry.findByName(type)) return deny(unknownTypeText(type, registry));
      return allow();
    },
    async *call(input, ctx) {
      if (!runner) {
        yield final("AgentTool 未绑定 SubAgentRunner(应在初始化时调 setRunner)", true);
        return;
      }
      const type = trimmed(input.subagent_type);
      const found = registry.findByName(type);
      if (!found) {
        yield final(unknownTypeText(type, registry), true);
        return;
      }
      const model = trimmed(input.model);
      const agent = model !== "" ? { ...found, model } : found;
      const description = typeof input.description === "string" ? input.description : "";
      const prompt = typeof input.prompt === "string" ? input.prompt : "";
      const base = {
        agent,
        prompt,
        promptContext: { userId: ctx.userId },
        parentConversationId: ctx.conversationId,
        parentAssistantMessageId: ctx.currentAssistantMessageId,
        depth: ctx.depth + 1,
        ...(options.parentModel ? { parentModel: options.parentModel } : {}),
      };

      if (input.run_in_background === true) {
        const tasks = taskList;
        if (!tasks) {
          yield final("后台启动失败:AgentTool 未绑定 AsyncAgentTaskList(应在初始化时调 setTaskList)", true);
          return;
        }
        const task: AsyncAgentTask = {
          id: newAsyncAgentId(),
          agentType: agent.name,
          description,
          prompt,
          status: "pending",
          createdAt: Date.now(),
          startedAt: null,
          endedAt: null,
          output: null,
          error: null,
          toolCallCount: 0,
          inputTokens: 0,
          outputTokens: 0,
          abortController: new AbortController(),
        };
        tasks.register(task);
        // The task's own signal: the run outlives the turn that started it.
        void runDetached(task, { ...base, parentSignal: task.abortController.signal }, tasks);
        yield final(
          [
            "已启动后台子 agent 任务",
            `task_id: ${task.id}`,
            `agent: ${type}`,
            `描述: ${description}`,
            "",
            `稍后用 read_async_task(task_id="${task.id}") 查询进度;用户在"设置 → 后台任务"也能看到此任务并取消。`,
          ].join("\n"),
        );
        return;
      }

      // Synchronous: every event of the sub-agent goes out as a progress record as it arrives.
      const queue: Record<string, unknown>[] = [];
      let wake: (() => void) | null = null;
      let done = false;
      const run = runner
        .run({
          ...base,
          parentSignal: ctx.signal,
          onEvent: (event) => {
            queue.push(event);
            wake?.();
          },
        })
        .catch(
          (err: unknown) =>
            ({
              success: false,
              finalText: `子 agent 异常:${message(err)}`,
              toolCallCount: 0,
              inputTokens: 0,
              outputTokens: 0,
              endReason: "exception",
            }) as const,
        )
        .finally(() => {
          done = true;
          wake?.();
        });
      for (;;) {
        while (queue.length > 0) yield { type: "progress", data: queue.shift()! };
        if (done) break;
        await new Promise<void>((resolve) => (wake = resolve));
        wake = null;
      }
      const result = await run;
      yield final(
        `【${agent.name}】调用 ${result.toolCallCount} 工具 · in=${result.inputTokens} out=${result.outputTokens} · 结束:${result.endReason}\n\n${result.finalText}`,
        !result.success,
      );
    },
  };
}

/** `read_async_task`'s text for one task. */
export function asyncTaskReport(task: AsyncAgentTask, now: number = Date.now()): string {
  const lines = [
    `task_id: ${task.id}`,
    `agent: ${task.agentType}`,
    `description: ${task.description}`,
    `status: ${task.status}`,
    `elapsed_seconds: ${elapsedSeconds(task, now)}`,
    `tool_call_count: ${task.toolCallCount}`,
    `input_tokens: ${task.inputTokens}`,
    `output_tokens: ${task.outputTokens}`,
  ];
  switch (task.status) {
    case "pending":
    case "running":
      lines.push("", "任务还在跑,稍后再查。");
      break;
    case "completed":
      lines.push("", "--- output ---", task.output || "(无文本输出)");
      break;
    case "failed":
    case "cancelled":
      lines.push("", `error: ${task.error || "未知"}`);
      if (task.output) lines.push("", "--- partial output ---", task.output);
      break;
    case "interrupted":
      break;
  }
  return lines.join("\n");
}

const READ_ASYNC_TASK_INPUT = z.object({
  task_id: z.string().describe("后台任务 id(从 agent 工具返回的文本里 task_id: 那段拿)"),
});

export function createReadAsyncTaskTool(tasks: Pick<AsyncAgentTaskList, "findById">): Tool {
  return {
    name: "read_async_task",
    description: READ_DESCRIPTION,
    inputSchema: READ_ASYNC_TASK_INPUT,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 100_000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions(input) {
      return trimmed(input.task_id) === "" ? deny("task_id 不能为空") : allow();
    },
    call(input) {
      const id = trimmed(input.task_id);
      const task = tasks.findById(id);
      if (!task) return toolEvents(final(`未找到任务 id "${id}"。可能 id 错了,或任务已被用户从列表清理。`, true));
      return toolEvents(final(asyncTaskReport(task)));
    },
  };
}
