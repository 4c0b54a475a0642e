// The pipeline every tool call runs through: lookup, deferred-schema check,
// input validation, the tool's own check, approval, the call with its progress,
// and the size limit of the result. Every stage that stops a call still gives
// the model one tool message.

import type { ToolResultStorage } from "./compaction_types";
import type { Conversation } from "./conversation";
import type { ToolPipelineEvent } from "./engine_events";
import { newEngineMessageId } from "./ids";
import type { ChatMessage, ContentBlock } from "./messages";
import type { PermissionService } from "./permission_types";
import type { PendingToolCall, Tool, ToolContext } from "./tool";
import { errorMessage } from "../shell/api/errors";
import { validateToolInput } from "./validation";

/** Appends a message to the conversation and hands it on for storage. */

const PLAN_MODE_REFUSAL = "当前处于规划模式（plan）：该工具未执行";

/** How the results of calls that the permission checks stopped before they ran begin. */
export const REFUSAL_PREFIXES: readonly string[] = ["用户拒绝执行:", "权限被拒:", "当前处于规划模式"];

/** Whether a tool result tells that the call was refused and never ran. */
export const isRefusalResult = (text: string): boolean => REFUSAL_PREFIXES.some((prefix) => text.startsWith(prefix));

export type MessageSink = (message: ChatMessage) => Promise<void>;

export interface ToolPipelineOptions {
  /** The engine's cap on a result (the tool's own may be lower). */
  maxToolResultChars: number;
  toolResultStorage?: ToolResultStorage;
  permissionService?: PermissionService;
}

export const DEFAULT_MAX_TOOL_RESULT_CHARS = 50_000;
export const DENIAL_LIMITS = { maxConsecutive: 3, maxTotal: 20 } as const;

export const TEXT_UNKNOWN_TOOL = "未注册该工具,无法执行";

/** The text of a result that goes to the model: unchanged within the limit, else persisted or cut. */
export async function processResult(
  args: { content: string; isError: boolean; tool: Tool | undefined; conversationId: string; toolUseId: string },
  options: ToolPipelineOptions,
): Promise<string> {
  const { content } = args;
  const toolLimit = args.tool?.maxResultChars;
  const limit =
    typeof toolLimit === "number" && toolLimit >= 0 ? Math.min(toolLimit, options.maxToolResultChars) : options.maxToolResultChars;
  if (content.length <= limit) return content;
  if (options.toolResultStorage) {
    try {
      const persisted = await options.toolResultStorage.persist({
        conversationId: args.conversationId,
        toolUseId: args.toolUseId,
        content,
      });
      return options.toolResultStorage.buildPreviewMessage(persisted);
    } catch (err) {
      console.warn("[runToolStream] 工具结果落盘失败,改为截断:", err);
    }
  }
  return `${content.slice(0, limit)}\n\n[...内容已截断,原长 ${content.length} 字符,省略 ${content.length - limit} 字符]`;
}

type Outcome = { text: string; isError: boolean; blocks?: ContentBlock[] };

/**
 * Runs one call through every stage and appends exactly one tool message for it
 * through the sink.
 */
export async function* runToolStream(
  call: PendingToolCall,
  context: ToolContext,
  conversation: Conversation,
  tools: readonly Tool[],
  sink: MessageSink,
  options: ToolPipelineOptions,
): AsyncGenerator<ToolPipelineEvent> {
  const toolUseId = call.id;
  yield { type: "tool_result_start", toolUseId, name: call.name };
  let doneYielded = false;
  let appended = false;

  const append = async (content: string | ContentBlock[], isError: boolean) => {
    appended = true;
    const message: ChatMessage = { id: newEngineMessageId(), role: "tool", toolCallId: toolUseId, content };
    if (isError) message.isError = true;
    await sink(message);
  };

  try {
    const outcome: Outcome = yield* stages(call, context, conversation, tools, options);
    const event: ToolPipelineEvent = { type: "tool_result_done", toolUseId, result: outcome.text, isError: outcome.isError };
    if (outcome.blocks) event.resultBlocks = outcome.blocks;
    doneYielded = true;
    yield event;
    await append(outcome.blocks ?? outcome.text, outcome.isError);
  } catch (err) {
    const text = `工具流意外失败：${errorMessage(err)}`;
    if (!doneYielded) {
      yield { type: "tool_result_done", toolUseId, result: text, isError: true };
    }
    if (!appended) {
      try {
        await append(text, true);
      } catch (sinkErr) {
        console.error("[runToolStream] safety-net pushAndPersist failed:", sinkErr);
      }
    }
  }
}

async function* stages(
  call: PendingToolCall,
  context: ToolContext,
  conversation: Conversation,
  tools: readonly Tool[],
  options: ToolPipelineOptions,
): AsyncGenerator<ToolPipelineEvent, Outcome> {
  const tool = tools.find((t) => t.name === call.name);
  if (!tool) return { text: TEXT_UNKNOWN_TOOL, isError: true };

  const ctx: ToolContext = { ...context, toolUseId: call.id };

  if (tool.isDeferred && !ctx.discoveredTools.has(tool.name)) {
    return {
      text:
        `InputValidationError: ${tool.name} failed due to the following issue:\n` +
        `The tool schema was not loaded. Load the tool first: call tool_search with query 'select:${tool.name}', then retry this call.`,
      isError: true,
    };
  }

  const validation = validateToolInput(tool.name, tool.inputSchema, call.parsed);
  if (!validation.ok) return { text: `InputValidationError: ${validation.problem}`, isError: true };
  const input = validation.value;

  let askReason: string | undefined;
  let watchedFiles: Record<string, string> | undefined;
  if (tool.checkPermissions) {
    const check = await tool.checkPermissions(input, ctx);
    if (!check.allowed) return { text: `权限被拒:${check.denyReason || "未知原因"}`, isError: true };
    askReason = check.askReason;
    watchedFiles = check.watchedFiles;
  }

  const service = options.permissionService;
  if (service) {
    const planMode = service.getMode() === "plan";
    const needsApproval =
      planMode || (tool.requiresApproval ? await tool.requiresApproval(input, ctx) : tool.isDestructive === true);
    if (needsApproval) {
      const request: Parameters<PermissionService["request"]>[0] = { toolName: tool.name, input, ctx };
      const ruleContent = tool.getRuleMatchContent?.(input);
      if (ruleContent !== undefined) request.contentForRuleMatch = ruleContent;
      if (askReason !== undefined) request.askReason = askReason;
      if (watchedFiles !== undefined) request.watchedFiles = watchedFiles;
      const decision = await service.request(request);
      if (!decision.allowed) {
        const denial = conversation.denialState;
        denial.consecutiveDenials += 1;
        denial.totalDenials += 1;
        // In plan mode nobody was asked: the refusal says that plan mode holds the call back.
        let text = planMode ? decision.denyReason || PLAN_MODE_REFUSAL : `用户拒绝执行:${decision.denyReason || "已拒绝"}`;
        if (denial.consecutiveDenials >= DENIAL_LIMITS.maxConsecutive || denial.totalDenials >= DENIAL_LIMITS.maxTotal) {
          text +=
            `\n\n[已连续拒绝 ${denial.consecutiveDenials} 次 / 累计 ${denial.totalDenials} 次] ` +
            "请不要继续尝试此类操作,改换方式或直接向用户说明无法继续。";
        }
        return { text, isError: true };
      }
    }
  }

  let content = "";
  let isError = false;
  let blocks: ContentBlock[] | undefined;
  try {
    for await (const event of tool.call(input, ctx)) {
      if (event.type === "progress") {
        yield { type: "tool_result_progress", toolUseId: call.id, data: event.data };
      } else if (event.type === "final") {
        content = typeof event.content === "string" ? event.content : String(event.content ?? "");
        isError = event.isError === true;
        blocks = event.contentBlocks && event.contentBlocks.length > 0 ? event.contentBlocks : undefined;
      }
    }
  } catch (err) {
    content = `工具执行异常:${errorMessage(err)}`;
    isError = true;
    blocks = undefined;
  }

  if (!isError) conversation.denialState.consecutiveDenials = 0;

  const text = await processResult({ content, isError, tool, conversationId: conversation.id, toolUseId: call.id }, options);
  return blocks ? { text, isError, blocks } : { text, isError };
}

/** Yields the events of all sequences as they arrive; a failing sequence ends alone. */
export async function* mergeGenerators<T>(sources: readonly AsyncIterable<T>[]): AsyncGenerator<T> {
  type Step = { index: number; ok: true; result: IteratorResult<T> } | { index: number; ok: false; error: unknown };
  const iterators = sources.map((s) => s[Symbol.asyncIterator]());
  const pending = new Map<number, Promise<Step>>();
  // Sequences that have not ended (waiting for their next event, or paused at the one being handed on).
  const open = new Set<number>();
  const pull = (index: number) => {
    const iterator = iterators[index]!;
    pending.set(
      index,
      iterator.next().then(
        (result): Step => ({ index, ok: true, result }),
        (error: unknown): Step => ({ index, ok: false, error }),
      ),
    );
  };
  iterators.forEach((_, i) => {
    open.add(i);
    pull(i);
  });
  try {
    while (pending.size > 0) {
      const step = await Promise.race(pending.values());
      pending.delete(step.index);
      if (!step.ok) {
        open.delete(step.index);
        console.error("[mergeGenerators] sub-generator error:", step.error);
        continue;
      }
      if (step.result.done) {
        open.delete(step.index);
        continue;
      }
      yield step.result.value;
      pull(step.index);
    }
  } finally {
    // The consumer stopped early: close what is still running.
    for (const index of open) {
      try {
        iterators[index]!.return?.()?.catch(() => {});
      } catch {
        // closing a sequence that is gone
      }
    }
  }
}

/** Concurrency-safe calls of known tools run together; all others after them, one by one. */
export function splitToolCalls(
  calls: readonly PendingToolCall[],
  tools: readonly Tool[],
): { parallel: PendingToolCall[]; sequential: PendingToolCall[] } {
  const parallel: PendingToolCall[] = [];
  const sequential: PendingToolCall[] = [];
  for (const call of calls) {
    const tool = tools.find((t) => t.name === call.name);
    if (tool && tool.isConcurrencySafe) parallel.push(call);
    else sequential.push(call);
  }
  return { parallel, sequential };
}
