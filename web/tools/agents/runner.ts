// One sub-agent run: a separate run of the turn's engine with the definition's own
// system prompt, a subset of the turn's tools, its own step limit, model and effort,
// and no view of the conversation. Only its last text comes back. Nothing of the
// run is stored.
import { createConversation } from "../../engine/conversation";
import type { QueryEngine } from "../../engine/engine";
import type { EngineEvent } from "../../engine/engine_events";
import { newSubConversationId } from "../../engine/ids";
import type { PromptContext } from "../../engine/prompt_types";
import type { ReasoningEffort } from "../../engine/stream_types";
import type { Tool } from "../../engine/tool";
import type { AgentDefinition, AgentEffort } from "./definitions";

export const MAX_SUBAGENT_DEPTH = 3;
/** The system prompt of a definition without one. */
export const DEFAULT_SUBAGENT_PROMPT = "你是 云雀阁AI 的子 agent。完成任务后用最后一段文本输出结论。";
/** The model of a definition without one, and of "inherit" without a parent model. */
export const FALLBACK_SUBAGENT_MODEL = "deepseek-v4-flash";

export interface SubAgentResult {
  success: boolean;
  finalText: string;
  toolCallCount: number;
  inputTokens: number;
  outputTokens: number;
  endReason: string;
}

export interface SubAgentRequest {
  agent: AgentDefinition;
  prompt: string;
  promptContext: PromptContext;
  parentConversationId: string;
  parentAssistantMessageId: string;
  /** The sub-agent's nesting depth (1 for one started by the main agent). */
  depth: number;
  parentSignal?: AbortSignal;
  parentModel?: string;
  onEvent?: (event: EngineEvent) => void;
}

/** What the runner needs of the engine. */
export type SubAgentEngine = Pick<QueryEngine, "submitMessage">;

const FAILED_ENDS = new Set(["cancelled", "error", "depth_limit", "exception"]);

function effortOf(effort: AgentEffort | undefined): ReasoningEffort {
  return effort === "high" || effort === "max" ? effort : "off";
}

function modelOf(model: string | undefined, parentModel: string | undefined): string {
  if (model === "inherit") return parentModel || FALLBACK_SUBAGENT_MODEL;
  return model || FALLBACK_SUBAGENT_MODEL;
}

/** The turn's tools narrowed to a definition's: only the allowed ones when it names them, less the disallowed ones. */
export function toolsFor(agent: AgentDefinition, tools: readonly Tool[]): Tool[] {
  let out = [...tools];
  if (agent.allowedTools) {
    const allowed = new Set(agent.allowedTools);
    out = allowed.size === 0 ? [] : out.filter((t) => allowed.has(t.name));
  }
  if (agent.disallowedTools && agent.disallowedTools.length > 0) {
    const dropped = new Set(agent.disallowedTools);
    out = out.filter((t) => !dropped.has(t.name));
  }
  return out;
}

const message = (err: unknown): string => (err instanceof Error ? err.message : String(err));

export class SubAgentRunner {
  readonly #engine: SubAgentEngine;
  readonly #tools: () => readonly Tool[];

  /** `tools` is the turn's tool list (a function for the current list, which may change). */
  constructor(engine: SubAgentEngine, tools: readonly Tool[] | (() => readonly Tool[])) {
    this.#engine = engine;
    this.#tools = typeof tools === "function" ? tools : () => tools;
  }

  async run(request: SubAgentRequest): Promise<SubAgentResult> {
    const { agent, depth } = request;
    if (depth >= MAX_SUBAGENT_DEPTH) {
      return {
        success: false,
        finalText: `子 agent 调用拒绝:已达最大嵌套深度 ${MAX_SUBAGENT_DEPTH}(当前 ${depth})。主 agent 应该自己处理这个任务,不再委托。`,
        toolCallCount: 0,
        inputTokens: 0,
        outputTokens: 0,
        endReason: "depth_limit",
      };
    }

    const conversation = createConversation({
      id: newSubConversationId(request.parentConversationId),
      messages: [],
      title: `sub: ${agent.name}`,
    });
    const controller = new AbortController();
    const parent = request.parentSignal;
    const onParentAbort = () => controller.abort();
    if (parent?.aborted) controller.abort();
    else parent?.addEventListener("abort", onParentAbort, { once: true });

    let collecting: string | null = null;
    let lastText = "";
    let toolCallCount = 0;
    let inputTokens = 0;
    let outputTokens = 0;
    let stopReason: string | undefined;
    try {
      const events = this.#engine.submitMessage({
        userMessage: request.prompt,
        conversation,
        promptContext: request.promptContext,
        modelId: modelOf(agent.model, request.parentModel),
        reasoningEffort: effortOf(agent.effort),
        signal: controller.signal,
        ...(agent.maxTurns !== undefined ? { maxTurns: agent.maxTurns } : {}),
        toolsOverride: toolsFor(agent, this.#tools()),
        systemSectionsOverride: [agent.systemPrompt || DEFAULT_SUBAGENT_PROMPT],
        conversationIdOverride: request.parentConversationId,
        assistantMessageIdOverride: request.parentAssistantMessageId,
        depthOverride: depth,
      });
      for await (const event of events) {
        request.onEvent?.(event);
        switch (event.type) {
          case "content_block_start":
            if (event.blockType === "text") collecting = "";
            break;
          case "text_delta":
            if (collecting !== null) collecting += event.text;
            break;
          case "content_block_stop":
            if (collecting !== null) lastText = collecting;
            collecting = null;
            break;
          case "tool_use_start":
            toolCallCount++;
            break;
          case "usage_report":
            inputTokens += event.inputTokens;
            outputTokens += event.outputTokens;
            break;
          case "message_stop":
            stopReason = event.stopReason;
            break;
        }
      }
    } catch (err) {
      return {
        success: false,
        finalText: `子 agent 异常:${message(err)}`,
        toolCallCount,
        inputTokens,
        outputTokens,
        endReason: "exception",
      };
    } finally {
      parent?.removeEventListener("abort", onParentAbort);
    }

    const text = lastText.trim();
    return {
      success: stopReason === undefined || !FAILED_ENDS.has(stopReason),
      finalText: text !== "" ? text : `(子 agent 没返回文本内容,end=${stopReason ?? "unknown"})`,
      toolCallCount,
      inputTokens,
      outputTokens,
      endReason: stopReason ?? "unknown",
    };
  }
}
