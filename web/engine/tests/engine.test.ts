import { describe, expect, it, vi } from "vitest";
import { z } from "zod";
import type { SummaryCompactor } from "../compaction_types";
import { createConversation, type Conversation } from "../conversation";
import { QueryEngine, type QueryEngineOptions, type SubmitMessageOptions } from "../engine";
import type { EngineEvent } from "../engine_events";
import type { ChatMessage } from "../messages";
import { HttpAiProvider } from "../provider";
import type { AiStreamRequest, StreamChunk } from "../stream_types";
import type { Tool } from "../tool";
import { chunk, deferred, scriptTransport, scriptedProvider, testTool, text } from "./helpers";
import { WorkdirLocator } from "../workdir";

const composer = { compose: () => ["系统段"] };
const stop = (reason: string): StreamChunk => ({ kind: "stop", reason });
const usage = (inputTokens: number, outputTokens = 1): StreamChunk => ({ kind: "usage", inputTokens, outputTokens, cacheReadTokens: null });
const call = (id: string, name: string | null, args: string | null): StreamChunk => ({ kind: "tool_call", id, name, argumentsPartial: args });
const error = (code: string, message = ""): StreamChunk => ({ kind: "error", code, message });

async function run(
  engineOptions: Partial<QueryEngineOptions> & Pick<QueryEngineOptions, "aiProvider">,
  submit: Partial<SubmitMessageOptions> = {},
) {
  const engine = new QueryEngine({ promptComposer: composer, ...engineOptions });
  const conversation = submit.conversation ?? createConversation({ id: "conv_1_abcdef" });
  const persisted: ChatMessage[] = [];
  const events: EngineEvent[] = [];
  for await (const event of engine.submitMessage({
    userMessage: "你好",
    conversation,
    promptContext: { userId: "u1" },
    modelId: "test-model",
    onMessagePersist: async (m) => {
      persisted.push(m);
    },
    ...submit,
  })) {
    events.push(event);
  }
  return { events, persisted, conversation, types: events.map((e) => e.type) };
}

const stopOf = (events: EngineEvent[]) => {
  const last = events.at(-1);
  return last?.type === "message_stop" ? last.stopReason : undefined;
};

describe("a plain answer", () => {
  it("streams text, stores the assistant message and ends with the model's stop reason", async () => {
    const { provider, requests } = scriptedProvider([[text("你"), text("好"), usage(100, 2), stop("stop")]]);
    const { events, persisted, conversation } = await run({ aiProvider: provider });
    expect(events).toEqual([
      { type: "message_start" },
      { type: "content_block_start", index: 0, blockType: "text" },
      { type: "text_delta", index: 0, text: "你" },
      { type: "text_delta", index: 0, text: "好" },
      { type: "usage_report", inputTokens: 100, outputTokens: 2, totalInputTokens: 100, totalOutputTokens: 2 },
      { type: "content_block_stop", index: 0 },
      { type: "message_stop", stopReason: "stop" },
    ]);
    expect(persisted).toEqual([{ id: expect.stringMatching(/^msg_\d+_[0-9a-f]{4}$/), role: "assistant", content: "你好" }]);
    expect(conversation.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(requests[0]).toMatchObject({
      modelId: "test-model",
      messages: [{ role: "user", content: "你好" }],
      systemPromptSections: ["系统段"],
      reasoning: { enabled: false, effort: "off", showTrace: true },
    });
    expect(requests[0]).not.toHaveProperty("tools");
    expect(requests[0]).not.toHaveProperty("maxOutputTokens");
  });

  it("ends with end_turn when no stop reason came", async () => {
    const { provider } = scriptedProvider([[text("x")]]);
    expect(stopOf((await run({ aiProvider: provider })).events)).toBe("end_turn");
  });

  it("stores an empty answer too", async () => {
    const { provider } = scriptedProvider([[stop("stop")]]);
    const { persisted } = await run({ aiProvider: provider });
    expect(persisted).toEqual([expect.objectContaining({ role: "assistant", content: "" })]);
  });

  it("composes the sections with the user's text, or takes the override; sends the effort", async () => {
    const compose = vi.fn(() => ["a", "b"]);
    const { provider, requests } = scriptedProvider([[stop("stop")], [stop("stop")]]);
    const image = { type: "image" as const, source: { type: "base64" as const, media_type: "image/png", data: "AA" } };
    const engine = { aiProvider: provider, promptComposer: { compose } };
    await run(engine, {
      userMessage: [{ type: "text", text: "第一" }, { type: "text", text: "" }, image, { type: "text", text: "第二" }],
      reasoningEffort: "high",
    });
    expect(compose).toHaveBeenCalledWith({ userId: "u1", currentUserMessage: "第一\n第二" });
    expect(requests[0]!.systemPromptSections).toEqual(["a", "b"]);
    expect(requests[0]!.reasoning).toEqual({ enabled: true, effort: "high", showTrace: true });
    expect(requests[0]!.messages[0]!.content).toEqual([{ type: "text", text: "第一" }, { type: "text", text: "" }, image, { type: "text", text: "第二" }]);
    await run(engine, { systemSectionsOverride: ["子 agent"] });
    expect(compose).toHaveBeenCalledTimes(1);
    expect(requests[1]!.systemPromptSections).toEqual(["子 agent"]);
  });
});

describe("blocks and tool calls", () => {
  it("numbers reasoning, text and a split tool call 0, 1, 2 and closes thinking before the first text", async () => {
    const tool = testTool("read_file", { inputSchema: z.strictObject({ path: z.string() }) });
    const { provider, requests } = scriptedProvider([
      [
        { kind: "reasoning", text: "先看" },
        { kind: "reasoning", text: "文件" },
        text("我来读取。"),
        call("call_a", null, '{"pa'),
        call("call_a", "read_file", 'th":"a.txt"}'),
        call("call_a", null, ""),
        stop("tool_calls"),
      ],
      [text("读完了"), stop("stop")],
    ]);
    const { events, persisted } = await run({ aiProvider: provider, tools: [tool.tool] });
    expect(events.slice(0, 16)).toEqual([
      { type: "message_start" },
      { type: "content_block_start", index: 0, blockType: "thinking" },
      { type: "thinking_delta", index: 0, text: "先看" },
      { type: "thinking_delta", index: 0, text: "文件" },
      { type: "content_block_stop", index: 0 },
      { type: "content_block_start", index: 1, blockType: "text" },
      { type: "text_delta", index: 1, text: "我来读取。" },
      { type: "content_block_stop", index: 1 },
      { type: "tool_use_start", index: 2, name: "", id: "call_a" },
      { type: "tool_use_input_delta", index: 2, partialJson: '{"pa' },
      { type: "tool_use_input_delta", index: 2, partialJson: 'th":"a.txt"}' },
      { type: "tool_use_input_done", index: 2, input: { path: "a.txt" } },
      { type: "content_block_stop", index: 2 },
      { type: "tool_result_start", toolUseId: "call_a", name: "read_file" },
      { type: "tool_result_done", toolUseId: "call_a", result: "read_file ok", isError: false },
      { type: "content_block_start", index: 3, blockType: "text" },
    ]);
    expect(tool.calls[0]!.input).toEqual({ path: "a.txt" });
    expect(persisted.map((m) => [m.role, m.content])).toEqual([
      ["assistant", "我来读取。"],
      ["tool", "read_file ok"],
      ["assistant", "读完了"],
    ]);
    expect(persisted[0]).toMatchObject({
      reasoningContent: "先看文件",
      toolCalls: [{ id: "call_a", name: "read_file", argumentsJson: '{"path":"a.txt"}' }],
    });
    // the second request carries the call and its result
    expect(requests[1]!.messages.map((m) => m.role)).toEqual(["user", "assistant", "tool"]);
    expect(requests[1]!.messages[2]).toMatchObject({ toolCallId: "call_a", content: "read_file ok" });
    expect(requests[0]!.tools?.map((t) => t.name)).toEqual(["read_file"]);
  });

  it("gives invalid call JSON the parse error result and an empty input; the tool is not called", async () => {
    const tool = testTool("read_file");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { provider } = scriptedProvider([[call("c1", "read_file", '{"path": "a'), stop("tool_calls")], [stop("stop")]]);
    const { events } = await run({ aiProvider: provider, tools: [tool.tool] });
    expect(events).toContainEqual({ type: "tool_use_input_done", index: 0, input: {} });
    const done = events.find((e) => e.type === "tool_result_done");
    expect(done).toMatchObject({ isError: true, result: expect.stringMatching(/^InputValidationError: invalid JSON — .+/) });
    expect(tool.calls).toHaveLength(0);
    expect(warn.mock.calls[0]![0]).toMatch(/^\[QueryEngine\] tool_call "read_file" JSON parse failed: .+\nRaw arguments \(first 500 chars\):\n\{"path": "a$/);
  });

  it("answers an unknown tool with its error result and goes on to the next step", async () => {
    const { provider, requests } = scriptedProvider([[call("c1", "no_such_tool", "{}")], [text("好的"), stop("stop")]]);
    const { events } = await run({ aiProvider: provider });
    expect(events.find((e) => e.type === "tool_result_done")).toMatchObject({ result: "未注册该工具,无法执行", isError: true });
    expect(requests).toHaveLength(2);
    expect(stopOf(events)).toBe("stop");
  });

  it("runs concurrency-safe calls together first and the unsafe one after all of them, even when listed first", async () => {
    const log: string[] = [];
    // The three safe calls end in the order sb, sc, sa, each released by what comes before
    // it: sb once all three have started, sc a task after sb has ended, sa a task after sc,
    // so the engine has taken in each result before the next one comes.
    const allStarted = deferred();
    const ended = { sa: deferred(), sb: deferred(), sc: deferred() };
    const aTaskAfter = (p: Promise<unknown>) => p.then(() => new Promise<void>((resolve) => setImmediate(resolve)));
    const releasedBy = { sb: allStarted.promise, sc: aTaskAfter(ended.sb.promise), sa: aTaskAfter(ended.sc.promise) };
    const slow = (name: "sa" | "sb" | "sc") =>
      testTool(name, {
        isConcurrencySafe: true,
        run: async () => {
          log.push(`start ${name}`);
          if (log.length === 3) allStarted.resolve(undefined);
          await releasedBy[name];
          log.push(`end ${name}`);
          ended[name].resolve(undefined);
          return [{ type: "final", content: name, isError: false }];
        },
      }).tool;
    const unsafe = testTool("write", {
      run: async () => {
        log.push("start write");
        return [{ type: "final", content: "write", isError: false }];
      },
    }).tool;
    const { provider } = scriptedProvider([
      [call("w", "write", "{}"), call("a", "sa", "{}"), call("b", "sb", "{}"), call("c", "sc", "{}")],
      [stop("stop")],
    ]);
    const { persisted } = await run({ aiProvider: provider, tools: [unsafe, slow("sa"), slow("sb"), slow("sc")] });
    expect(log.slice(0, 3).sort()).toEqual(["start sa", "start sb", "start sc"]);
    expect(log.slice(3)).toEqual(["end sb", "end sc", "end sa", "start write"]);
    // tool messages in completion order
    expect(persisted.filter((m) => m.role === "tool").map((m) => m.toolCallId)).toEqual(["b", "c", "a", "w"]);
  });

  it("gives the tools the step's context, with the overrides of a sub-agent run", async () => {
    const tool = testTool("t");
    const { provider } = scriptedProvider([[call("c1", "t", "{}")], [stop("stop")]]);
    const controller = new AbortController();
    const conversation = createConversation({ id: "sub_conv_p_1_abcd" });
    // The file calls go to the working folder of the conversation the tools run for.
    const locator = new (class extends WorkdirLocator {
      override ensureWorkdir(id: string): Promise<string> {
        return Promise.resolve(`/work/${id}`);
      }
    })();
    const { persisted } = await run(
      { aiProvider: provider, tools: [], locator },
      {
        conversation,
        signal: controller.signal,
        toolsOverride: [tool.tool],
        conversationIdOverride: "conv_parent",
        assistantMessageIdOverride: "msg_parent",
        depthOverride: 2,
      },
    );
    expect(tool.calls[0]!.ctx).toEqual({
      conversationId: "conv_parent",
      userId: "u1",
      signal: controller.signal,
      citationStore: conversation.citationStore,
      discoveredTools: conversation.discoveredTools,
      currentAssistantMessageId: "msg_parent",
      depth: 2,
      toolUseId: "c1",
      files: expect.any(Object),
    });
    expect(await tool.calls[0]!.ctx.files.folder()).toBe("/work/conv_parent");
    expect(persisted).toHaveLength(3);
    const own = testTool("t");
    const second = scriptedProvider([[call("c1", "t", "{}")], [stop("stop")]]);
    const r = await run({ aiProvider: second.provider, tools: [own.tool] });
    expect(own.calls[0]!.ctx.currentAssistantMessageId).toBe(r.persisted[0]!.id);
    expect(own.calls[0]!.ctx.depth).toBe(0);
  });

  it("refreshes the tool list at every step and adds the deferred-tools section while tools are not loaded", async () => {
    const mcp = testTool("mcp__s__q", { isDeferred: true }).tool;
    const plain = testTool("t").tool;
    const lists: Tool[][] = [[plain], [plain, mcp]];
    let n = 0;
    const refreshTools = vi.fn(() => lists[Math.min(n++, 1)]!);
    const { provider, requests } = scriptedProvider([[call("c1", "t", "{}")], [call("c2", "t", "{}")], [stop("stop")]]);
    const { conversation } = await run({ aiProvider: provider, tools: [], refreshTools });
    expect(refreshTools).toHaveBeenCalledTimes(3);
    expect(requests[0]!.systemPromptSections).toEqual(["系统段"]);
    expect(requests[1]!.systemPromptSections).toHaveLength(2);
    expect(requests[1]!.systemPromptSections![1]).toContain("mcp__s__q");
    expect(requests[1]!.tools!.map((t) => t.name)).toEqual(["t"]);
    conversation.discoveredTools.add("mcp__s__q");
  });

  it("offers a deferred tool's schema once discovered", async () => {
    const mcp = testTool("mcp__s__q", { isDeferred: true }).tool;
    const conversation = createConversation({ id: "c" });
    conversation.discoveredTools.add("mcp__s__q");
    const { provider, requests } = scriptedProvider([[stop("stop")]]);
    await run({ aiProvider: provider, tools: [mcp] }, { conversation });
    expect(requests[0]!.tools!.map((t) => t.name)).toEqual(["mcp__s__q"]);
    expect(requests[0]!.systemPromptSections).toEqual(["系统段"]);
  });
});

describe("usage", () => {
  it("sums the usage into the conversation and warns once at 0.7 of the window", async () => {
    const { provider } = scriptedProvider([
      [usage(44_799, 5), call("c1", "t", "{}")],
      [usage(44_800, 5), { kind: "usage", inputTokens: 50_000, outputTokens: 1, cacheReadTokens: 30 }, call("c2", "t", "{}")],
      [usage(60_000), stop("stop")],
    ]);
    const { events, conversation } = await run({ aiProvider: provider, tools: [testTool("t").tool] });
    const warnings = events.filter((e) => e.type === "context_budget_warning");
    expect(warnings).toEqual([{ type: "context_budget_warning", currentInputTokens: 44_800, softLimitTokens: 44_800, usagePercent: 0.7 }]);
    expect(conversation).toMatchObject({
      totalInputTokens: 44_799 + 44_800 + 50_000 + 60_000,
      totalOutputTokens: 12,
      totalCacheReadTokens: 30,
      lastTurnInputTokens: 60_000,
      budgetWarningEmitted: true,
    });
    expect(events.filter((e) => e.type === "usage_report").at(-1)).toMatchObject({ totalInputTokens: 199_599, totalOutputTokens: 12 });
  });

  it("takes the window from the catalog, then the table, then the option", async () => {
    const { provider } = scriptedProvider([]);
    const engine = new QueryEngine({
      aiProvider: provider,
      promptComposer: composer,
      contextWindowTokens: 5000,
      modelCatalog: { getContextWindowCached: (id) => (id === "test-small" ? 10_000 : id === "gpt-4o" ? 0 : undefined) },
    });
    expect(engine.resolveContextWindow("test-small")).toBe(10_000);
    expect(engine.resolveContextWindow("gpt-4o")).toBe(128_000);
    expect(engine.resolveContextWindow("deepseek-v4-flash")).toBe(1_000_000);
    expect(engine.resolveContextWindow("other")).toBe(5000);
    expect(new QueryEngine({ aiProvider: provider, promptComposer: composer }).resolveContextWindow("other")).toBe(64_000);
  });
});

describe("output limit", () => {
  it("re-sends the step with 65536 after an output-limit error; the same error again ends the run", async () => {
    const { provider, requests } = scriptedProvider([
      [text("部分"), error("length", "输出超长")],
      [error("max_output_tokens", "again")],
    ]);
    const { events, persisted } = await run({ aiProvider: provider });
    expect(events.filter((e) => ["max_tokens_extended", "stream_error", "message_stop"].includes(e.type))).toEqual([
      { type: "max_tokens_extended", newMaxTokens: 65536, reason: "输出超长" },
      { type: "stream_error", code: "max_output_tokens", message: "again" },
      { type: "message_stop", stopReason: "error" },
    ]);
    expect(requests.map((r) => r.maxOutputTokens)).toEqual([undefined, 65536]);
    expect(requests[1]!.messages).toEqual(requests[0]!.messages);
    expect(persisted).toEqual([]);
  });

  it("keeps the raised limit for the rest of the step and stores the answer of the second attempt", async () => {
    const { provider, requests } = scriptedProvider([[error("length")], [text("完整"), stop("stop")]]);
    const { events, persisted } = await run({ aiProvider: provider });
    expect(requests[1]!.maxOutputTokens).toBe(65536);
    expect(persisted.map((m) => m.content)).toEqual(["完整"]);
    expect(stopOf(events)).toBe("stop");
    // the block of the second attempt gets a fresh index
    expect(events.filter((e) => e.type === "content_block_start")).toEqual([{ type: "content_block_start", index: 0, blockType: "text" }]);
  });
});

describe("continuation after a cut answer", () => {
  const window = 10_000;
  const catalog = { getContextWindowCached: () => window };

  it("asks to continue up to three times while the input is below 0.9 of the window; the fourth cut ends the run", async () => {
    const cut = [text("…"), usage(5000), stop("length")];
    const { provider, requests } = scriptedProvider([cut, cut, cut, cut]);
    const { events, persisted, conversation } = await run({ aiProvider: provider, modelCatalog: catalog });
    const extended = events.filter((e) => e.type === "max_tokens_extended");
    expect(extended).toEqual([
      { type: "max_tokens_extended", newMaxTokens: 0, reason: "自动续写 1/3（上轮被 token 上限截断）" },
      { type: "max_tokens_extended", newMaxTokens: 0, reason: "自动续写 2/3（上轮被 token 上限截断）" },
      { type: "max_tokens_extended", newMaxTokens: 0, reason: "自动续写 3/3（上轮被 token 上限截断）" },
    ]);
    expect(stopOf(events)).toBe("length");
    expect(requests).toHaveLength(4);
    expect(requests.map((r) => r.maxOutputTokens)).toEqual([undefined, undefined, undefined, undefined]);
    const prompts = conversation.messages.filter((m) => m.role === "user").map((m) => m.content);
    expect(prompts).toEqual([
      "你好",
      "（系统：上一轮输出被 token 上限截断，请直接继续未完成的部分，不要重复已说过的内容。剩余 2 次自动续写。）",
      "（系统：上一轮输出被 token 上限截断，请直接继续未完成的部分，不要重复已说过的内容。剩余 1 次自动续写。）",
      "（系统：上一轮输出被 token 上限截断，请直接继续未完成的部分，不要重复已说过的内容。剩余 0 次自动续写。）",
    ]);
    // continuation prompts are user messages: sent, never stored
    expect(requests[1]!.messages.at(-1)).toMatchObject({ role: "user", content: prompts[1] });
    expect(persisted.every((m) => m.role === "assistant")).toBe(true);
    expect(persisted).toHaveLength(4);
  });

  it("does not continue when the last input is at 0.9 of the window or more", async () => {
    const { provider, requests } = scriptedProvider([[text("…"), usage(9500), stop("length")]]);
    const { events } = await run({ aiProvider: provider, modelCatalog: catalog });
    expect(stopOf(events)).toBe("length");
    expect(requests).toHaveLength(1);
  });

  it("reports the raised limit of the step in the continuation notice", async () => {
    const { provider } = scriptedProvider([[error("length")], [text("…"), usage(100), stop("length")], [stop("stop")]]);
    const { events } = await run({ aiProvider: provider, modelCatalog: catalog });
    expect(events.filter((e) => e.type === "max_tokens_extended").map((e) => (e as { newMaxTokens: number }).newMaxTokens)).toEqual([65536, 65536]);
  });
});

describe("context too long", () => {
  function compactor(result: Awaited<ReturnType<SummaryCompactor["summarize"]>>) {
    const seen: ChatMessage[][] = [];
    const c: SummaryCompactor = {
      async summarize({ messages }) {
        seen.push([...messages]);
        return result;
      },
    };
    return { c, seen };
  }
  const summary: ChatMessage = { id: "msg_1_0000", role: "system", content: "## 历史对话摘要（自动压缩，原 12 条消息）\n\n摘要" };

  it("summarizes at once and re-sends the step with the new history", async () => {
    const { c, seen } = compactor({ success: true, messages: [summary], replacedCount: 12, summaryChars: 2 });
    const { provider, requests } = scriptedProvider([[error("context_length_exceeded", "maximum context length")], [text("ok"), stop("stop")]]);
    const { events, conversation } = await run({ aiProvider: provider, compactor: c });
    expect(seen[0]!.map((m) => m.role)).toEqual(["user"]);
    expect(events.filter((e) => e.type.startsWith("compaction"))).toEqual([
      { type: "compaction_started", strategy: "summary", beforeMessages: 1 },
      {
        type: "compaction_completed",
        strategy: "summary",
        beforeMessages: 1,
        afterMessages: 1,
        note: "反应式压缩:API 报上下文太长,已总结 12 条早期消息后重试",
      },
    ]);
    expect(requests[1]!.messages).toEqual([{ id: summary.id, role: "system", content: summary.content }]);
    expect(conversation.messages.map((m) => m.role)).toEqual(["system", "assistant"]);
    expect(stopOf(events)).toBe("stop");
  });

  it("ends the run with the original error when the summary fails, counting the failure", async () => {
    const { c } = compactor({ success: false, error: "消息数太少（≤ KEEP_RECENT），无需 summary" });
    const { provider, requests } = scriptedProvider([[error("bad_request", "HTTP 400: maximum context length exceeded")]]);
    const { events, conversation } = await run({ aiProvider: provider, compactor: c });
    expect(events.slice(-3)).toEqual([
      {
        type: "compaction_completed",
        strategy: "summary",
        beforeMessages: 1,
        afterMessages: 1,
        note: "反应式压缩失败:消息数太少（≤ KEEP_RECENT），无需 summary",
      },
      { type: "stream_error", code: "bad_request", message: "HTTP 400: maximum context length exceeded" },
      { type: "message_stop", stopReason: "error" },
    ]);
    expect(conversation.compactionFailureCount).toBe(1);
    expect(requests).toHaveLength(1);
  });

  it("tries only once per step", async () => {
    const { c, seen } = compactor({ success: true, messages: [summary], replacedCount: 3, summaryChars: 2 });
    const { provider } = scriptedProvider([[error("prompt_too_long")], [error("prompt_too_long", "still")]]);
    const { events } = await run({ aiProvider: provider, compactor: c });
    expect(seen).toHaveLength(1);
    expect(events.at(-2)).toEqual({ type: "stream_error", code: "prompt_too_long", message: "still" });
  });

  it("ends the run at once after three earlier failures, or without a compactor", async () => {
    const { c, seen } = compactor({ success: true, messages: [summary] });
    const conversation = createConversation({ id: "c" });
    conversation.compactionFailureCount = 3;
    const first = scriptedProvider([[error("context_length_exceeded")]]);
    const a = await run({ aiProvider: first.provider, compactor: c }, { conversation });
    expect(a.types.slice(-2)).toEqual(["stream_error", "message_stop"]);
    expect(seen).toHaveLength(0);
    const second = scriptedProvider([[error("context_length_exceeded")]]);
    const b = await run({ aiProvider: second.provider });
    expect(b.types).not.toContain("compaction_started");
    expect(b.types.slice(-2)).toEqual(["stream_error", "message_stop"]);
  });

  it("counts a compactor that throws as a failed summary", async () => {
    const c: SummaryCompactor = {
      summarize: async () => {
        throw new Error("boom");
      },
    };
    const { provider } = scriptedProvider([[error("context_length_exceeded")]]);
    const { events } = await run({ aiProvider: provider, compactor: c });
    expect(events).toContainEqual(expect.objectContaining({ type: "compaction_completed", note: "反应式压缩失败:boom" }));
  });

  it("runs the compaction check between steps only with a compactor", async () => {
    const checks: number[] = [];
    const maybeCompact = async function* (conversation: Conversation, window: number) {
      checks.push(window);
      yield { type: "compaction_started" as const, strategy: "snip" as const, beforeMessages: conversation.messages.length };
    };
    const { c } = compactor({ success: false });
    const { provider } = scriptedProvider([[call("c1", "t", "{}")], [stop("stop")]]);
    const { events } = await run({ aiProvider: provider, compactor: c, maybeCompact, tools: [testTool("t").tool] });
    expect(checks).toEqual([64_000, 64_000]);
    expect(events.filter((e) => e.type === "compaction_started")).toHaveLength(2);
    const none = scriptedProvider([[stop("stop")]]);
    checks.length = 0;
    await run({ aiProvider: none.provider, maybeCompact });
    expect(checks).toEqual([]);
  });
});

describe("other stream errors and notices", () => {
  it("ends with stream_error and error, and does not store the partial answer", async () => {
    const { provider } = scriptedProvider([[text("一点"), error("overloaded", "服务繁忙"), text("never")]]);
    const { events, persisted } = await run({ aiProvider: provider });
    expect(events.slice(-2)).toEqual([
      { type: "stream_error", code: "overloaded", message: "服务繁忙" },
      { type: "message_stop", stopReason: "error" },
    ]);
    expect(events).not.toContainEqual(expect.objectContaining({ text: "never" }));
    expect(persisted).toEqual([]);
  });

  it("passes stall and retry notices on and logs unknown chunks", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { provider } = scriptedProvider([
      [
        { kind: "stall", elapsedSeconds: 30 },
        { kind: "retry_notice", attempt: 2, maxAttempts: 3, reason: "HTTP 503" },
        { kind: "__unknown__", originalKind: "ping", json: {} },
        stop("stop"),
      ],
    ]);
    const { events } = await run({ aiProvider: provider });
    expect(events.slice(1, 3)).toEqual([
      { type: "stream_stalled", elapsedSeconds: 30 },
      { type: "retry_notice", attempt: 2, maxAttempts: 3, reason: "HTTP 503" },
    ]);
    expect(warn).toHaveBeenCalledWith("[QueryEngine] unknown AI chunk kind=ping");
  });

  it("turns a stall through the real provider into stream_stalled and a retried time-out", async () => {
    const { transport, attempts } = scriptTransport([[{ hang: true }], [chunk(text("ok")), chunk(stop("stop"))]]);
    const aiProvider = new HttpAiProvider({ transport, stallWarnAfter: 20, stallTimeoutAfter: 60, retryBaseDelay: 5 });
    const { events } = await run({ aiProvider });
    expect(events.filter((e) => e.type === "stream_stalled" || e.type === "retry_notice")).toEqual([
      { type: "stream_stalled", elapsedSeconds: 0.02 },
      { type: "retry_notice", attempt: 2, maxAttempts: 3, reason: "SSE 流停滞超过 0.06s" },
    ]);
    expect(attempts).toHaveLength(2);
    expect(stopOf(events)).toBe("stop");
  });
});

describe("limits and cancellation", () => {
  it("ends after 50 steps that all call tools with max_turns", async () => {
    const tool = testTool("t");
    const { provider, requests } = scriptedProvider((_r, n) => [call(`c${n}`, "t", "{}"), stop("tool_calls")]);
    const { events, persisted } = await run({ aiProvider: provider, tools: [tool.tool] });
    expect(requests).toHaveLength(50);
    expect(tool.calls).toHaveLength(50);
    expect(stopOf(events)).toBe("max_turns");
    expect(persisted).toHaveLength(100);
  });

  it("takes the step limit of the submit options", async () => {
    const { provider, requests } = scriptedProvider((_r, n) => [call(`c${n}`, "t", "{}")]);
    const { events } = await run({ aiProvider: provider, tools: [testTool("t").tool], maxTurns: 10 }, { maxTurns: 3 });
    expect(requests).toHaveLength(3);
    expect(stopOf(events)).toBe("max_turns");
  });

  it("stops before the first step when the signal is already aborted", async () => {
    const controller = new AbortController();
    controller.abort();
    const { provider, requests } = scriptedProvider([[stop("stop")]]);
    const { types } = await run({ aiProvider: provider }, { signal: controller.signal });
    expect(types).toEqual(["message_start", "message_stop"]);
    expect(requests).toHaveLength(0);
  });

  it.each([
    ["text", [chunk(text("写到一半"))], { content: "写到一半" }],
    ["reasoning, text and a begun call", [chunk({ kind: "reasoning", text: "想一想" }), chunk(text("写到")), chunk(call("c1", "t", '{"a":'))], { content: "写到", reasoningContent: "想一想" }],
  ] as const)("an abort during the stream (%s) keeps what arrived as the answer cut short, and ends cancelled without an error", async (_name, chunks, kept) => {
    const { transport } = scriptTransport([[...chunks, { hang: true }]]);
    const controller = new AbortController();
    const engine = new QueryEngine({ aiProvider: new HttpAiProvider({ transport }), promptComposer: composer, tools: [testTool("t").tool] });
    const conversation = createConversation({ id: "c" });
    const events: EngineEvent[] = [];
    const persisted: ChatMessage[] = [];
    for await (const e of engine.submitMessage({
      userMessage: "hi",
      conversation,
      promptContext: { userId: "u" },
      modelId: "m",
      signal: controller.signal,
      onMessagePersist: (m) => void persisted.push(m),
    })) {
      events.push(e);
      if (e.type === "text_delta" || e.type === "tool_use_start") setTimeout(() => controller.abort(), 5);
    }
    expect(events.map((e) => e.type)).not.toContain("stream_error");
    expect(events.at(-1)).toEqual({ type: "message_stop", stopReason: "cancelled" });
    // The open text block is closed before the stop.
    const textStart = events.find((e) => e.type === "content_block_start" && e.blockType === "text") as { index: number };
    expect(events).toContainEqual({ type: "content_block_stop", index: textStart.index });
    expect(persisted).toEqual([{ id: expect.any(String), role: "assistant", interrupted: true, ...kept }]);
    expect(conversation.messages.at(-1)).toBe(persisted[0]);
  });

  it("an abort before anything arrived stores no answer", async () => {
    const { transport } = scriptTransport([[{ hang: true }]]);
    const controller = new AbortController();
    setTimeout(() => controller.abort(), 20);
    const { types, events, persisted } = await run({ aiProvider: new HttpAiProvider({ transport }) }, { signal: controller.signal });
    expect(types).toEqual(["message_start", "message_stop"]);
    expect(stopOf(events)).toBe("cancelled");
    expect(persisted).toEqual([]);
  });

  it("stops after the answer when the signal aborted, and before each sequential call", async () => {
    const controller = new AbortController();
    const first = testTool("first", {
      run: async () => {
        controller.abort();
        return [{ type: "final", content: "done", isError: false }];
      },
    });
    const second = testTool("second");
    const { provider, requests } = scriptedProvider([[call("a", "first", "{}"), call("b", "second", "{}")]]);
    const { events, persisted } = await run({ aiProvider: provider, tools: [first.tool, second.tool] }, { signal: controller.signal });
    expect(stopOf(events)).toBe("cancelled");
    expect(second.calls).toHaveLength(0);
    expect(persisted.map((m) => m.role)).toEqual(["assistant", "tool"]);
    expect(requests).toHaveLength(1);

    const late = new AbortController();
    const { provider: p2 } = scriptedProvider(() =>
      (async function* () {
        yield call("a", "first", "{}");
        late.abort();
      })(),
    );
    const r = await run({ aiProvider: p2, tools: [first.tool] }, { signal: late.signal });
    expect(r.types.slice(-1)).toEqual(["message_stop"]);
    expect(stopOf(r.events)).toBe("cancelled");
    expect(r.persisted.map((m) => m.role)).toEqual(["assistant"]);
  });

  it("stores the partial answer when an abort exception escapes the step, then passes it on", async () => {
    const controller = new AbortController();
    const provider = {
      async *stream() {
        yield { kind: "reasoning", text: "想" } as StreamChunk;
        yield text("半句");
        controller.abort();
        const e = new Error("aborted");
        e.name = "AbortError";
        throw e;
      },
    };
    const persisted: ChatMessage[] = [];
    const engine = new QueryEngine({ aiProvider: provider, promptComposer: composer });
    const consume = async () => {
      for await (const _e of engine.submitMessage({
        userMessage: "hi",
        conversation: createConversation({ id: "c" }),
        promptContext: { userId: "u" },
        modelId: "m",
        signal: controller.signal,
        onMessagePersist: (m) => {
          persisted.push(m);
        },
      })) {
        // reading to the end
      }
    };
    await expect(consume()).rejects.toThrow("aborted");
    expect(persisted).toEqual([expect.objectContaining({ role: "assistant", content: "半句", reasoningContent: "想", interrupted: true })]);
    expect(persisted[0]).not.toHaveProperty("toolCalls");
  });

  it("passes other exceptions on unchanged without storing anything", async () => {
    const provider = {
      async *stream(): AsyncGenerator<StreamChunk> {
        yield text("x");
        throw new Error("bug");
      },
    };
    const persisted: ChatMessage[] = [];
    await expect(run({ aiProvider: provider }, { onMessagePersist: (m) => void persisted.push(m) })).rejects.toThrow("bug");
    expect(persisted).toEqual([]);
  });
});

describe("persistence", () => {
  it("hands every produced message to onMessagePersist in order, never user messages", async () => {
    const tool = testTool("t", { isConcurrencySafe: true });
    const { provider } = scriptedProvider([
      [call("a", "t", "{}"), call("b", "t", "{}")],
      [call("c", "t", "{}")],
      [text("end"), stop("stop")],
    ]);
    const { persisted, conversation } = await run({ aiProvider: provider, tools: [tool.tool] });
    expect(persisted.map((m) => `${m.role}:${m.toolCallId ?? m.content}`)).toEqual([
      "assistant:",
      "tool:a",
      "tool:b",
      "assistant:",
      "tool:c",
      "assistant:end",
    ]);
    expect(conversation.messages.slice(1)).toEqual(persisted);
    expect(new Set(persisted.map((m) => m.id)).size).toBe(persisted.length);
  });

  it("logs a failing onMessagePersist and goes on", async () => {
    const errorLog = vi.spyOn(console, "error").mockImplementation(() => {});
    const { provider } = scriptedProvider([[call("a", "t", "{}")], [text("still here"), stop("stop")]]);
    const { events, conversation } = await run(
      { aiProvider: provider, tools: [testTool("t").tool] },
      {
        onMessagePersist: async () => {
          throw new Error("database locked");
        },
      },
    );
    expect(stopOf(events)).toBe("stop");
    expect(conversation.messages).toHaveLength(4);
    expect(errorLog).toHaveBeenCalledWith("[query-engine] onMessagePersist failed", expect.stringMatching(/^msg_/), expect.any(Error));
  });
});

describe("request history", () => {
  it("sends the window with the reminder on the last user message and normalized, leaving the conversation as it is", async () => {
    const stored: ChatMessage[] = [
      { id: "u0", role: "user", content: "旧问题" },
      { id: "a0", role: "assistant", content: "", toolCalls: [{ id: "lost", name: "t", argumentsJson: '{"_private":1,"x":2}' }] },
    ];
    const conversation = createConversation({ id: "conv_r", messages: stored });
    const collect = vi.fn(async () => [{ text: "任务 A 进行中" }]);
    const { provider, requests } = scriptedProvider([[stop("stop")]]);
    await run({ aiProvider: provider, reminderBus: { collect } }, { conversation, conversationIdOverride: "conv_parent" });
    expect(collect).toHaveBeenCalledWith({ conversationId: "conv_parent" });
    const sent = requests[0]!.messages;
    expect(sent.map((m) => [m.role, m.content])).toEqual([
      ["user", "旧问题"],
      ["assistant", ""],
      ["tool", "(missing tool result — 工具未返回结果或被中断)"],
      ["user", "<system-reminder>\n任务 A 进行中\n</system-reminder>\n\n你好"],
    ]);
    expect(sent[1]!.toolCalls![0]!.argumentsJson).toBe('{"x":2}');
    expect(conversation.messages[2]!.content).toBe("你好");
    expect(conversation.messages[1]!.toolCalls![0]!.argumentsJson).toBe('{"_private":1,"x":2}');
  });

  it("keeps the request to the history window", async () => {
    const messages: ChatMessage[] = Array.from({ length: 39 }, (_, i) => ({
      id: `m${i + 1}`,
      role: i + 1 === 10 ? "user" : "assistant",
      content: `c${i + 1}`,
    }));
    const { provider, requests } = scriptedProvider([[stop("stop")]]);
    await run({ aiProvider: provider }, { conversation: createConversation({ id: "c", messages }) });
    // 40 messages with the new one; the 11th from the start is an assistant message, so the window starts at the 10th
    const sent: AiStreamRequest["messages"] = requests[0]!.messages;
    expect(sent[0]!.content).toBe("c10");
    // the run of assistant messages is merged into one by the normalizer
    expect(sent.map((m) => m.role)).toEqual(["user", "assistant", "user"]);
    expect(sent[1]!.content).toBe(Array.from({ length: 29 }, (_, i) => `c${i + 11}`).join("\n"));
  });
});
