// The turn engine: carries one user message through model steps and tool calls
// to its end, appending and handing on every message the moment it exists.

import {
  resolveContextWindow,
  type ContextWindowSource,
  type MaybeCompact,
  type SummaryCompactor,
  type ToolResultStorage,
} from "./compaction_types";
import { maybeCompact as defaultMaybeCompact, summarizeInto } from "./compaction/maybe_compact";
import type { Conversation } from "./conversation";
import type { EngineEvent } from "./engine_events";
import { applyReminder, historyWindow, isContextTooLong, isOutputLimitHit, normalizeMessages, reminderText } from "./history";
import { newEngineMessageId } from "./ids";
import type { ChatMessage, ContentBlock } from "./messages";
import type { PermissionService } from "./permission_types";
import type { PromptContext, ReminderBus, SystemPromptComposer } from "./prompt_types";
import type { AiProvider, AiStreamRequest, ReasoningEffort } from "./stream_types";
import { deferredToolsSection, toolDefinitionsFor, type PendingToolCall, type Tool, type ToolContext } from "./tool";
import {
  DEFAULT_MAX_TOOL_RESULT_CHARS,
  mergeGenerators,
  runToolStream,
  splitToolCalls,
  type MessageSink,
  type ToolPipelineOptions,
} from "./tool_pipeline";
import { errorText } from "./transport";
import { WorkdirLocator } from "./workdir";
import { workdirFiles } from "./workdir_files";

/** The output limit of a step re-sent after the model hit its limit. */
export const RAISED_OUTPUT_TOKENS = 65536;
export const MAX_CONTINUATIONS = 3;

export interface QueryEngineOptions {
  aiProvider: AiProvider;
  promptComposer: SystemPromptComposer;
  tools?: Tool[];
  /** The current tool list, read at the start of each step. */
  refreshTools?: () => Tool[] | Promise<Tool[]>;
  maxTurns?: number;
  maxToolResultChars?: number;
  maxHistoryMessages?: number;
  contextWindowTokens?: number;
  softLimitFraction?: number;
  snipThresholdFraction?: number;
  summaryThresholdFraction?: number;
  maxCompactionFailures?: number;
  permissionService?: PermissionService;
  /** Without it no compaction happens. */
  compactor?: SummaryCompactor;
  /** The check between steps (the built-in one unless given); run only when a compactor is given. */
  maybeCompact?: MaybeCompact;
  toolResultStorage?: ToolResultStorage;
  reminderBus?: ReminderBus;
  modelCatalog?: ContextWindowSource;
  /** Where the tools' file calls go: the working folders it locates (the default user's unless given). */
  locator?: WorkdirLocator;
}

export interface SubmitMessageOptions {
  userMessage: string | ContentBlock[];
  conversation: Conversation;
  promptContext: PromptContext;
  modelId: string;
  reasoningEffort?: ReasoningEffort;
  signal?: AbortSignal;
  maxTurns?: number;
  toolsOverride?: Tool[];
  systemSectionsOverride?: string[];
  conversationIdOverride?: string;
  assistantMessageIdOverride?: string;
  depthOverride?: number;
  /** Called with every message the engine produces, except user messages. */
  onMessagePersist?: (message: ChatMessage) => Promise<void> | void;
}

function isAbortError(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: unknown }).name === "AbortError";
}

function userTextOf(message: string | ContentBlock[]): string {
  if (typeof message === "string") return message;
  return message
    .filter((b): b is Extract<ContentBlock, { type: "text" }> => b.type === "text" && b.text !== "")
    .map((b) => b.text)
    .join("\n");
}

interface GatheredCall {
  index: number;
  id: string;
  name: string;
  args: string;
}

export class QueryEngine {
  readonly #o: Required<
    Pick<
      QueryEngineOptions,
      | "maxTurns"
      | "maxToolResultChars"
      | "maxHistoryMessages"
      | "contextWindowTokens"
      | "softLimitFraction"
      | "snipThresholdFraction"
      | "summaryThresholdFraction"
      | "maxCompactionFailures"
    >
  > &
    QueryEngineOptions;

  constructor(options: QueryEngineOptions) {
    this.#o = {
      ...options,
      maxTurns: options.maxTurns ?? 50,
      maxToolResultChars: options.maxToolResultChars ?? DEFAULT_MAX_TOOL_RESULT_CHARS,
      maxHistoryMessages: options.maxHistoryMessages ?? 30,
      contextWindowTokens: options.contextWindowTokens ?? 64000,
      softLimitFraction: options.softLimitFraction ?? 0.7,
      snipThresholdFraction: options.snipThresholdFraction ?? 0.8,
      summaryThresholdFraction: options.summaryThresholdFraction ?? 0.92,
      maxCompactionFailures: options.maxCompactionFailures ?? 3,
    };
  }

  /** The model's context window in tokens. */
  resolveContextWindow(modelId: string): number {
    return resolveContextWindow(modelId, this.#o.modelCatalog, this.#o.contextWindowTokens);
  }

  async *submitMessage(options: SubmitMessageOptions): AsyncGenerator<EngineEvent> {
    const o = this.#o;
    const conversation = options.conversation;
    const signal = options.signal ?? new AbortController().signal;
    const stepLimit = options.maxTurns ?? o.maxTurns;
    let tools: readonly Tool[] = options.toolsOverride ?? o.tools ?? [];
    const window = this.resolveContextWindow(options.modelId);
    const effort: ReasoningEffort = options.reasoningEffort ?? "off";
    const conversationId = options.conversationIdOverride ?? conversation.id;
    const pipeline: ToolPipelineOptions = { maxToolResultChars: o.maxToolResultChars };
    if (o.toolResultStorage) pipeline.toolResultStorage = o.toolResultStorage;
    if (o.permissionService) pipeline.permissionService = o.permissionService;

    const sink: MessageSink = async (message) => {
      conversation.messages.push(message);
      if (message.role === "user" || !options.onMessagePersist) return;
      try {
        await options.onMessagePersist(message);
      } catch (err) {
        console.error("[query-engine] onMessagePersist failed", message.id, err);
      }
    };

    yield { type: "message_start" };

    const userText = userTextOf(options.userMessage);
    const sections =
      options.systemSectionsOverride ?? (await o.promptComposer.compose({ ...options.promptContext, currentUserMessage: userText }));
    await sink({ id: newEngineMessageId(), role: "user", content: options.userMessage });

    let nextIndex = 0;
    let continuations = 0;

    for (let step = 0; step < stepLimit; step++) {
      if (signal.aborted) {
        yield { type: "message_stop", stopReason: "cancelled" };
        return;
      }
      if (!options.toolsOverride && o.refreshTools) tools = await o.refreshTools();

      if (o.compactor) {
        yield* (o.maybeCompact ?? defaultMaybeCompact)(conversation, window, {
          compactor: o.compactor,
          snipThresholdFraction: o.snipThresholdFraction,
          summaryThresholdFraction: o.summaryThresholdFraction,
          maxCompactionFailures: o.maxCompactionFailures,
        });
      }

      const definitions = toolDefinitionsFor(tools, conversation.discoveredTools);
      const deferred = deferredToolsSection(tools, conversation.discoveredTools);
      const stepSections = deferred === null ? sections : [...sections, deferred];

      let reactiveTried = false;
      let raisedLimit: number | undefined;
      let answer = "";
      let reasoning = "";
      let assistantAppended = false;

      try {
        let calls = new Map<string, GatheredCall>();
        let stopReason: string | undefined;
        let thinkingOpen: number | null = null;
        let textOpen: number | null = null;

        attempts: for (;;) {
          answer = "";
          reasoning = "";
          calls = new Map();
          stopReason = undefined;
          thinkingOpen = null;
          textOpen = null;

          const request: AiStreamRequest = {
            modelId: options.modelId,
            messages: await this.#requestHistory(conversation, conversationId),
            systemPromptSections: stepSections,
            reasoning: { enabled: effort !== "off", effort, showTrace: true },
          };
          if (definitions.length > 0) request.tools = definitions;
          if (raisedLimit !== undefined) request.maxOutputTokens = raisedLimit;

          let recovery: { kind: "compact" | "raise"; code: string; message: string } | null = null;
          let stopped = false;

          read: for await (const chunk of o.aiProvider.stream(request, { signal })) {
            switch (chunk.kind) {
              case "reasoning":
                reasoning += chunk.text;
                if (thinkingOpen === null) {
                  thinkingOpen = nextIndex++;
                  yield { type: "content_block_start", index: thinkingOpen, blockType: "thinking" };
                }
                yield { type: "thinking_delta", index: thinkingOpen, text: chunk.text };
                break;
              case "text":
                if (thinkingOpen !== null) {
                  yield { type: "content_block_stop", index: thinkingOpen };
                  thinkingOpen = null;
                }
                if (textOpen === null) {
                  textOpen = nextIndex++;
                  yield { type: "content_block_start", index: textOpen, blockType: "text" };
                }
                answer += chunk.text;
                yield { type: "text_delta", index: textOpen, text: chunk.text };
                break;
              case "tool_call": {
                let call = calls.get(chunk.id);
                if (!call) {
                  if (thinkingOpen !== null) {
                    yield { type: "content_block_stop", index: thinkingOpen };
                    thinkingOpen = null;
                  }
                  if (textOpen !== null) {
                    yield { type: "content_block_stop", index: textOpen };
                    textOpen = null;
                  }
                  call = { index: nextIndex++, id: chunk.id, name: chunk.name ?? "", args: "" };
                  calls.set(chunk.id, call);
                  yield { type: "tool_use_start", index: call.index, name: call.name, id: call.id };
                }
                if (call.name === "" && chunk.name) call.name = chunk.name;
                if (chunk.argumentsPartial) {
                  call.args += chunk.argumentsPartial;
                  yield { type: "tool_use_input_delta", index: call.index, partialJson: chunk.argumentsPartial };
                }
                break;
              }
              case "usage": {
                conversation.totalInputTokens += chunk.inputTokens;
                conversation.totalOutputTokens += chunk.outputTokens;
                conversation.totalCacheReadTokens += chunk.cacheReadTokens ?? 0;
                conversation.lastTurnInputTokens = chunk.inputTokens;
                yield {
                  type: "usage_report",
                  inputTokens: chunk.inputTokens,
                  outputTokens: chunk.outputTokens,
                  totalInputTokens: conversation.totalInputTokens,
                  totalOutputTokens: conversation.totalOutputTokens,
                };
                const softLimit = Math.round(window * o.softLimitFraction);
                if (!conversation.budgetWarningEmitted && chunk.inputTokens >= softLimit) {
                  conversation.budgetWarningEmitted = true;
                  yield {
                    type: "context_budget_warning",
                    currentInputTokens: chunk.inputTokens,
                    softLimitTokens: softLimit,
                    usagePercent: chunk.inputTokens / window,
                  };
                }
                break;
              }
              case "stall":
                yield { type: "stream_stalled", elapsedSeconds: chunk.elapsedSeconds };
                break;
              case "retry_notice":
                yield { type: "retry_notice", attempt: chunk.attempt, maxAttempts: chunk.maxAttempts, reason: chunk.reason };
                break;
              case "stop":
                stopReason = chunk.reason;
                break;
              case "error":
                // A stop reaches the stream as its error: the step ends as stopped, not failed.
                if (signal.aborted) {
                  stopped = true;
                  break read;
                }
                if (
                  !reactiveTried &&
                  o.compactor &&
                  isContextTooLong(chunk.code, chunk.message) &&
                  conversation.compactionFailureCount < o.maxCompactionFailures
                ) {
                  recovery = { kind: "compact", code: chunk.code, message: chunk.message };
                  break read;
                }
                if (raisedLimit === undefined && isOutputLimitHit(chunk.code, chunk.message)) {
                  recovery = { kind: "raise", code: chunk.code, message: chunk.message };
                  break read;
                }
                yield { type: "stream_error", code: chunk.code, message: chunk.message };
                yield { type: "message_stop", stopReason: "error" };
                return;
              case "__unknown__":
                console.warn(`[QueryEngine] unknown AI chunk kind=${chunk.originalKind}`);
                break;
            }
          }

          if (stopped) {
            // The answer so far stays: it was shown, so it is kept as the step's
            // message, marked as cut short, without the calls it may have begun.
            if (thinkingOpen !== null) yield { type: "content_block_stop", index: thinkingOpen };
            if (textOpen !== null) yield { type: "content_block_stop", index: textOpen };
            if (answer !== "" || reasoning !== "") {
              assistantAppended = true;
              await sink(interruptedAnswer(answer, reasoning));
            }
            yield { type: "message_stop", stopReason: "cancelled" };
            return;
          }
          if (recovery === null) break attempts;

          if (recovery.kind === "compact") {
            reactiveTried = true;
            const before = conversation.messages.length;
            yield { type: "compaction_started", strategy: "summary", beforeMessages: before };
            const result = await summarizeInto(conversation, o.compactor!);
            yield {
              type: "compaction_completed",
              strategy: "summary",
              beforeMessages: before,
              afterMessages: conversation.messages.length,
              note: result.success
                ? `反应式压缩:API 报上下文太长,已总结 ${result.replacedCount ?? 0} 条早期消息后重试`
                : `反应式压缩失败:${result.error || "未知"}`,
            };
            if (result.success) continue attempts;
            yield { type: "stream_error", code: recovery.code, message: recovery.message };
            yield { type: "message_stop", stopReason: "error" };
            return;
          }

          raisedLimit = RAISED_OUTPUT_TOKENS;
          yield { type: "max_tokens_extended", newMaxTokens: RAISED_OUTPUT_TOKENS, reason: recovery.message };
        }

        // The answer is complete: close its blocks and read the calls' arguments.
        if (thinkingOpen !== null) yield { type: "content_block_stop", index: thinkingOpen };
        if (textOpen !== null) yield { type: "content_block_stop", index: textOpen };
        const pending: PendingToolCall[] = [];
        for (const call of calls.values()) {
          const { value, parseError } = parseArguments(call);
          yield { type: "tool_use_input_done", index: call.index, input: value };
          yield { type: "content_block_stop", index: call.index };
          const parsed: Record<string, unknown> =
            value !== null && typeof value === "object" && !Array.isArray(value) ? { ...(value as Record<string, unknown>) } : {};
          if (parseError !== undefined) parsed._parseError = parseError;
          pending.push({ id: call.id, name: call.name, argumentsJson: call.args, parsed });
        }

        const assistant: ChatMessage = { id: newEngineMessageId(), role: "assistant", content: answer };
        if (reasoning !== "") assistant.reasoningContent = reasoning;
        if (pending.length > 0) {
          assistant.toolCalls = pending.map((c) => ({ id: c.id, name: c.name, argumentsJson: c.argumentsJson }));
        }
        assistantAppended = true;
        await sink(assistant);

        if (pending.length === 0) {
          if (stopReason === "length" && continuations < MAX_CONTINUATIONS && conversation.lastTurnInputTokens < 0.9 * window) {
            continuations += 1;
            await sink({
              id: newEngineMessageId(),
              role: "user",
              content:
                "（系统：上一轮输出被 token 上限截断，请直接继续未完成的部分，不要重复已说过的内容。" +
                `剩余 ${MAX_CONTINUATIONS - continuations} 次自动续写。）`,
            });
            yield {
              type: "max_tokens_extended",
              newMaxTokens: raisedLimit ?? 0,
              reason: `自动续写 ${continuations}/${MAX_CONTINUATIONS}（上轮被 token 上限截断）`,
            };
            continue;
          }
          yield { type: "message_stop", stopReason: stopReason ?? "end_turn" };
          return;
        }

        if (signal.aborted) {
          yield { type: "message_stop", stopReason: "cancelled" };
          return;
        }

        const context: ToolContext = {
          conversationId,
          userId: options.promptContext.userId,
          signal,
          citationStore: conversation.citationStore,
          discoveredTools: conversation.discoveredTools,
          currentAssistantMessageId: options.assistantMessageIdOverride ?? assistant.id,
          depth: options.depthOverride ?? 0,
          files: workdirFiles(this.#o.locator ?? new WorkdirLocator(), conversationId),
        };
        const { parallel, sequential } = splitToolCalls(pending, tools);
        if (parallel.length > 0) {
          yield* mergeGenerators(parallel.map((call) => runToolStream(call, context, conversation, tools, sink, pipeline)));
        }
        for (const call of sequential) {
          if (signal.aborted) {
            yield { type: "message_stop", stopReason: "cancelled" };
            return;
          }
          yield* runToolStream(call, context, conversation, tools, sink, pipeline);
        }
      } catch (err) {
        if ((signal.aborted || isAbortError(err)) && !assistantAppended && (answer !== "" || reasoning !== "")) {
          await sink(interruptedAnswer(answer, reasoning));
        }
        throw err;
      }
    }

    yield { type: "message_stop", stopReason: "max_turns" };
  }

  /** The history window, with the reminders and normalized, as one request sends it. */
  async #requestHistory(conversation: Conversation, conversationId: string): Promise<ChatMessage[]> {
    let window = historyWindow(conversation.messages, this.#o.maxHistoryMessages);
    if (this.#o.reminderBus) {
      const entries = await this.#o.reminderBus.collect({ conversationId });
      window = applyReminder(window, reminderText(entries));
    }
    return normalizeMessages(window);
  }
}

/** The answer of a step that a stop cut short: its text and reasoning, no calls. */
function interruptedAnswer(answer: string, reasoning: string): ChatMessage {
  const message: ChatMessage = { id: newEngineMessageId(), role: "assistant", content: answer, interrupted: true };
  if (reasoning !== "") message.reasoningContent = reasoning;
  return message;
}

function parseArguments(call: GatheredCall): { value: unknown; parseError?: string } {
  const text = call.args === "" ? "{}" : call.args;
  try {
    return { value: JSON.parse(text) };
  } catch (err) {
    const message = errorText(err);
    const head = call.args.length > 500 ? `${call.args.slice(0, 500)}...` : call.args;
    console.warn(
      `[QueryEngine] tool_call "${call.name}" JSON parse failed: ${message}\nRaw arguments (first 500 chars):\n${head}`,
    );
    return { value: {}, parseError: message };
  }
}
