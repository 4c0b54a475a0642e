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
import type { AiProvider, AiStreamRequest, ReasoningEffort, StreamChunk } from "./stream_types";
import { deferredToolsSection, toolDefinitionsFor, type PendingToolCall, type Tool, type ToolContext } from "./tool";
import {
  DEFAULT_MAX_TOOL_RESULT_CHARS,
  mergeGenerators,
  runToolStream,
  splitToolCalls,
  type MessageSink,
  type ToolPipelineOptions,
} from "./tool_pipeline";
import { errorMessage } from "../shell/api/errors";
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

/** One run of `submitMessage`: what its steps share. */
interface TurnRun {
  options: SubmitMessageOptions;
  conversation: Conversation;
  signal: AbortSignal;
  stepLimit: number;
  tools: readonly Tool[];
  /** The model's context window in tokens. */
  window: number;
  effort: ReasoningEffort;
  conversationId: string;
  pipeline: ToolPipelineOptions;
  sink: MessageSink;
  sections: string[];
  /** The index the next content block takes. */
  nextIndex: number;
  continuations: number;
}

/** One model step: what its attempts read, and what recovery it already tried. */
interface StepState {
  answer: string;
  reasoning: string;
  calls: Map<string, GatheredCall>;
  stopReason: string | undefined;
  thinkingOpen: number | null;
  textOpen: number | null;
  /** The step's answer has been handed to the sink. */
  assistantAppended: boolean;
  reactiveTried: boolean;
  raisedLimit: number | undefined;
}

/** How a read of the stream ended. */
type StreamEnd =
  | { kind: "complete" }
  | { kind: "stopped" }
  /** A stream error was reported: the turn is over. */
  | { kind: "failed" }
  | { kind: "compact" | "raise"; code: string; message: string };

/** Whether the turn goes on to its next step or is over (its last event yielded). */
type StepEnd = "next" | "end";

function newStepState(): StepState {
  return {
    answer: "",
    reasoning: "",
    calls: new Map(),
    stopReason: undefined,
    thinkingOpen: null,
    textOpen: null,
    assistantAppended: false,
    reactiveTried: false,
    raisedLimit: undefined,
  };
}

/** A fresh attempt of the step: what an earlier attempt read is dropped. */
function resetAttempt(state: StepState): void {
  state.answer = "";
  state.reasoning = "";
  state.calls = new Map();
  state.stopReason = undefined;
  state.thinkingOpen = null;
  state.textOpen = null;
}

/** Closes the open thinking block and, with `text`, the open text block. */
function* closeBlocks(state: StepState, text: boolean): Generator<EngineEvent> {
  if (state.thinkingOpen !== null) {
    yield { type: "content_block_stop", index: state.thinkingOpen };
    state.thinkingOpen = null;
  }
  if (text && state.textOpen !== null) {
    yield { type: "content_block_stop", index: state.textOpen };
    state.textOpen = null;
  }
}

const CANCELLED: EngineEvent = { type: "message_stop", stopReason: "cancelled" };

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
    const run = this.#startRun(options);
    yield { type: "message_start" };

    run.sections =
      options.systemSectionsOverride ??
      (await this.#o.promptComposer.compose({ ...options.promptContext, currentUserMessage: userTextOf(options.userMessage) }));
    await run.sink({ id: newEngineMessageId(), role: "user", content: options.userMessage });

    for (let step = 0; step < run.stepLimit; step++) {
      if (run.signal.aborted) {
        yield { ...CANCELLED };
        return;
      }
      yield* this.#beforeStep(run);
      if ((yield* this.#step(run)) === "end") return;
    }
    yield { type: "message_stop", stopReason: "max_turns" };
  }

  #startRun(options: SubmitMessageOptions): TurnRun {
    const o = this.#o;
    const conversation = options.conversation;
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
    return {
      options,
      conversation,
      signal: options.signal ?? new AbortController().signal,
      stepLimit: options.maxTurns ?? o.maxTurns,
      tools: options.toolsOverride ?? o.tools ?? [],
      window: this.resolveContextWindow(options.modelId),
      effort: options.reasoningEffort ?? "off",
      conversationId: options.conversationIdOverride ?? conversation.id,
      pipeline,
      sink,
      sections: [],
      nextIndex: 0,
      continuations: 0,
    };
  }

  /** The current tool list, and the compaction check between steps. */
  async *#beforeStep(run: TurnRun): AsyncGenerator<EngineEvent> {
    const o = this.#o;
    if (!run.options.toolsOverride && o.refreshTools) run.tools = await o.refreshTools();
    if (o.compactor) {
      yield* (o.maybeCompact ?? defaultMaybeCompact)(run.conversation, run.window, {
        compactor: o.compactor,
        snipThresholdFraction: o.snipThresholdFraction,
        summaryThresholdFraction: o.summaryThresholdFraction,
        maxCompactionFailures: o.maxCompactionFailures,
      });
    }
  }

  /** One model step: the answer read, stored with its calls, and the calls run. */
  async *#step(run: TurnRun): AsyncGenerator<EngineEvent, StepEnd> {
    const state = newStepState();
    try {
      if ((yield* this.#readAnswer(run, state)) === "end") return "end";
      yield* closeBlocks(state, true);
      const pending = yield* gatheredCalls(state);
      const assistant = answerMessage(state, pending);
      state.assistantAppended = true;
      await run.sink(assistant);
      if (pending.length === 0) return yield* this.#continueOrEnd(run, state);
      if (run.signal.aborted) {
        yield { ...CANCELLED };
        return "end";
      }
      return yield* this.#runTools(run, pending, assistant.id);
    } catch (err) {
      if ((run.signal.aborted || isAbortError(err)) && !state.assistantAppended && (state.answer !== "" || state.reasoning !== "")) {
        await run.sink(interruptedAnswer(state.answer, state.reasoning));
      }
      throw err;
    }
  }

  /** Reads the step's answer, retrying once after a compaction or with a raised output limit. */
  async *#readAnswer(run: TurnRun, state: StepState): AsyncGenerator<EngineEvent, "read" | "end"> {
    const definitions = toolDefinitionsFor(run.tools, run.conversation.discoveredTools);
    const deferred = deferredToolsSection(run.tools, run.conversation.discoveredTools);
    const sections = deferred === null ? run.sections : [...run.sections, deferred];
    for (;;) {
      resetAttempt(state);
      const request: AiStreamRequest = {
        modelId: run.options.modelId,
        messages: await this.#requestHistory(run.conversation, run.conversationId),
        systemPromptSections: sections,
        reasoning: { enabled: run.effort !== "off", effort: run.effort, showTrace: true },
      };
      if (definitions.length > 0) request.tools = definitions;
      if (state.raisedLimit !== undefined) request.maxOutputTokens = state.raisedLimit;

      const end = yield* this.#readStream(run, state, request);
      switch (end.kind) {
        case "complete":
          return "read";
        case "failed":
          return "end";
        case "stopped":
          yield* this.#keepStoppedAnswer(run, state);
          return "end";
        case "compact":
          state.reactiveTried = true;
          if (!(yield* this.#compactAndRetry(run, end))) return "end";
          break;
        case "raise":
          state.raisedLimit = RAISED_OUTPUT_TOKENS;
          yield { type: "max_tokens_extended", newMaxTokens: RAISED_OUTPUT_TOKENS, reason: end.message };
          break;
      }
    }
  }

  /** One attempt: the stream's chunks as events, gathered into the step's state. */
  async *#readStream(run: TurnRun, state: StepState, request: AiStreamRequest): AsyncGenerator<EngineEvent, StreamEnd> {
    for await (const chunk of this.#o.aiProvider.stream(request, { signal: run.signal })) {
      if (chunk.kind !== "error") {
        yield* this.#chunkEvents(run, state, chunk);
        continue;
      }
      const end = this.#errorEnd(run, state, chunk);
      if (end.kind === "failed") {
        yield { type: "stream_error", code: chunk.code, message: chunk.message };
        yield { type: "message_stop", stopReason: "error" };
      }
      return end;
    }
    return { kind: "complete" };
  }

  *#chunkEvents(run: TurnRun, state: StepState, chunk: Exclude<StreamChunk, { kind: "error" }>): Generator<EngineEvent> {
    switch (chunk.kind) {
      case "reasoning":
        state.reasoning += chunk.text;
        if (state.thinkingOpen === null) {
          state.thinkingOpen = run.nextIndex++;
          yield { type: "content_block_start", index: state.thinkingOpen, blockType: "thinking" };
        }
        yield { type: "thinking_delta", index: state.thinkingOpen, text: chunk.text };
        break;
      case "text":
        yield* closeBlocks(state, false);
        if (state.textOpen === null) {
          state.textOpen = run.nextIndex++;
          yield { type: "content_block_start", index: state.textOpen, blockType: "text" };
        }
        state.answer += chunk.text;
        yield { type: "text_delta", index: state.textOpen, text: chunk.text };
        break;
      case "tool_call":
        yield* this.#toolCallEvents(run, state, chunk);
        break;
      case "usage":
        yield* this.#usageEvents(run, chunk);
        break;
      case "stall":
        yield { type: "stream_stalled", elapsedSeconds: chunk.elapsedSeconds };
        break;
      case "retry_notice":
        yield { type: "retry_notice", attempt: chunk.attempt, maxAttempts: chunk.maxAttempts, reason: chunk.reason };
        break;
      case "stop":
        state.stopReason = chunk.reason;
        break;
      case "__unknown__":
        console.warn(`[QueryEngine] unknown AI chunk kind=${chunk.originalKind}`);
        break;
    }
  }

  *#toolCallEvents(run: TurnRun, state: StepState, chunk: Extract<StreamChunk, { kind: "tool_call" }>): Generator<EngineEvent> {
    let call = state.calls.get(chunk.id);
    if (!call) {
      yield* closeBlocks(state, true);
      call = { index: run.nextIndex++, id: chunk.id, name: chunk.name ?? "", args: "" };
      state.calls.set(chunk.id, call);
      yield { type: "tool_use_start", index: call.index, name: call.name, id: call.id };
    }
    if (call.name === "" && chunk.name) call.name = chunk.name;
    if (chunk.argumentsPartial) {
      call.args += chunk.argumentsPartial;
      yield { type: "tool_use_input_delta", index: call.index, partialJson: chunk.argumentsPartial };
    }
  }

  /** The usage counted into the conversation, and the budget warning the first time the soft limit is reached. */
  *#usageEvents(run: TurnRun, chunk: Extract<StreamChunk, { kind: "usage" }>): Generator<EngineEvent> {
    const conversation = run.conversation;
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
    const softLimit = Math.round(run.window * this.#o.softLimitFraction);
    if (!conversation.budgetWarningEmitted && chunk.inputTokens >= softLimit) {
      conversation.budgetWarningEmitted = true;
      yield {
        type: "context_budget_warning",
        currentInputTokens: chunk.inputTokens,
        softLimitTokens: softLimit,
        usagePercent: chunk.inputTokens / run.window,
      };
    }
  }

  /** What an error chunk means: a stop (a stop reaches the stream as its error), a recovery to try, or the turn's failure. */
  #errorEnd(run: TurnRun, state: StepState, chunk: Extract<StreamChunk, { kind: "error" }>): StreamEnd {
    const o = this.#o;
    if (run.signal.aborted) return { kind: "stopped" };
    if (
      !state.reactiveTried &&
      o.compactor &&
      isContextTooLong(chunk.code, chunk.message) &&
      run.conversation.compactionFailureCount < o.maxCompactionFailures
    ) {
      return { kind: "compact", code: chunk.code, message: chunk.message };
    }
    if (state.raisedLimit === undefined && isOutputLimitHit(chunk.code, chunk.message)) {
      return { kind: "raise", code: chunk.code, message: chunk.message };
    }
    return { kind: "failed" };
  }

  /**
   * The answer so far stays: it was shown, so it is kept as the step's message,
   * marked as cut short, without the calls it may have begun.
   */
  async *#keepStoppedAnswer(run: TurnRun, state: StepState): AsyncGenerator<EngineEvent> {
    yield* closeBlocks(state, true);
    if (state.answer !== "" || state.reasoning !== "") {
      state.assistantAppended = true;
      await run.sink(interruptedAnswer(state.answer, state.reasoning));
    }
    yield { ...CANCELLED };
  }

  /** The summary compaction after the model found the context too long; answers whether the step is tried again. */
  async *#compactAndRetry(run: TurnRun, error: { code: string; message: string }): AsyncGenerator<EngineEvent, boolean> {
    const conversation = run.conversation;
    const before = conversation.messages.length;
    yield { type: "compaction_started", strategy: "summary", beforeMessages: before };
    const result = await summarizeInto(conversation, this.#o.compactor!);
    yield {
      type: "compaction_completed",
      strategy: "summary",
      beforeMessages: before,
      afterMessages: conversation.messages.length,
      note: result.success
        ? `反应式压缩:API 报上下文太长,已总结 ${result.replacedCount ?? 0} 条早期消息后重试`
        : `反应式压缩失败:${result.error || "未知"}`,
    };
    if (result.success) return true;
    yield { type: "stream_error", code: error.code, message: error.message };
    yield { type: "message_stop", stopReason: "error" };
    return false;
  }

  /** An answer without calls ends the turn, unless the output limit cut it and it may go on. */
  async *#continueOrEnd(run: TurnRun, state: StepState): AsyncGenerator<EngineEvent, StepEnd> {
    const goesOn =
      state.stopReason === "length" && run.continuations < MAX_CONTINUATIONS && run.conversation.lastTurnInputTokens < 0.9 * run.window;
    if (!goesOn) {
      yield { type: "message_stop", stopReason: state.stopReason ?? "end_turn" };
      return "end";
    }
    run.continuations += 1;
    await run.sink({
      id: newEngineMessageId(),
      role: "user",
      content:
        "（系统：上一轮输出被 token 上限截断，请直接继续未完成的部分，不要重复已说过的内容。" +
        `剩余 ${MAX_CONTINUATIONS - run.continuations} 次自动续写。）`,
    });
    yield {
      type: "max_tokens_extended",
      newMaxTokens: state.raisedLimit ?? 0,
      reason: `自动续写 ${run.continuations}/${MAX_CONTINUATIONS}（上轮被 token 上限截断）`,
    };
    return "next";
  }

  /** The step's calls: those that may run side by side at once, then the others one by one. */
  async *#runTools(run: TurnRun, pending: PendingToolCall[], assistantId: string): AsyncGenerator<EngineEvent, StepEnd> {
    const { options, conversation, signal, tools, sink, pipeline } = run;
    const context: ToolContext = {
      conversationId: run.conversationId,
      userId: options.promptContext.userId,
      signal,
      citationStore: conversation.citationStore,
      discoveredTools: conversation.discoveredTools,
      currentAssistantMessageId: options.assistantMessageIdOverride ?? assistantId,
      depth: options.depthOverride ?? 0,
      files: workdirFiles(this.#o.locator ?? new WorkdirLocator(), run.conversationId),
    };
    const { parallel, sequential } = splitToolCalls(pending, tools);
    if (parallel.length > 0) {
      yield* mergeGenerators(parallel.map((call) => runToolStream(call, context, conversation, tools, sink, pipeline)));
    }
    for (const call of sequential) {
      if (signal.aborted) {
        yield { ...CANCELLED };
        return "end";
      }
      yield* runToolStream(call, context, conversation, tools, sink, pipeline);
    }
    return "next";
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

/** The calls' arguments read: each call's input shown and its block closed. */
function* gatheredCalls(state: StepState): Generator<EngineEvent, PendingToolCall[]> {
  const pending: PendingToolCall[] = [];
  for (const call of state.calls.values()) {
    const { value, parseError } = parseArguments(call);
    yield { type: "tool_use_input_done", index: call.index, input: value };
    yield { type: "content_block_stop", index: call.index };
    const parsed: Record<string, unknown> =
      value !== null && typeof value === "object" && !Array.isArray(value) ? { ...(value as Record<string, unknown>) } : {};
    if (parseError !== undefined) parsed._parseError = parseError;
    pending.push({ id: call.id, name: call.name, argumentsJson: call.args, parsed });
  }
  return pending;
}

/** The step's complete answer with its calls. */
function answerMessage(state: StepState, pending: readonly PendingToolCall[]): ChatMessage {
  const assistant: ChatMessage = { id: newEngineMessageId(), role: "assistant", content: state.answer };
  if (state.reasoning !== "") assistant.reasoningContent = state.reasoning;
  if (pending.length > 0) assistant.toolCalls = pending.map((c) => ({ id: c.id, name: c.name, argumentsJson: c.argumentsJson }));
  return assistant;
}

function parseArguments(call: GatheredCall): { value: unknown; parseError?: string } {
  const text = call.args === "" ? "{}" : call.args;
  try {
    return { value: JSON.parse(text) };
  } catch (err) {
    const message = errorMessage(err);
    const head = call.args.length > 500 ? `${call.args.slice(0, 500)}...` : call.args;
    console.warn(
      `[QueryEngine] tool_call "${call.name}" JSON parse failed: ${message}\nRaw arguments (first 500 chars):\n${head}`,
    );
    return { value: {}, parseError: message };
  }
}
