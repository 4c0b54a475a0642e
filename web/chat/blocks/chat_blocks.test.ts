import { afterEach, describe, expect, it, vi } from "vitest";
import type { EngineEvent } from "../../engine/engine_events";
import type { ChatMessage } from "../../engine/messages";
import { PROGRESS_TAIL_CAP, ThinkingBlock, ToolCallBlock, type Block } from "./blocks";
import { attachmentsByMessageId, ChatBlocks } from "./chat_blocks";
import { blocksFor, setConversationStreaming, streamingConversations, subscribeStreamingConversations } from "./registry";

/** A clock that moves 10 ms at each reading. */
function steppingClock(start = 1000) {
  let t = start - 10;
  return () => (t += 10);
}

/** The fields that show, per kind, as plain data. */
function view(block: Block): Record<string, unknown> {
  switch (block.kind) {
    case "user":
      return {
        kind: "user",
        text: block.text,
        messageId: block.messageId,
        images: block.images,
        files: block.files,
        ...(block.failed ? { failed: true } : {}),
      };
    case "text":
      return { kind: "text", text: block.text, done: block.isComplete };
    case "thinking":
      return { kind: "thinking", text: block.text, done: block.isComplete, collapsed: block.isCollapsed, ms: block.durationMs };
    case "tool_call":
      return {
        kind: "tool",
        id: block.toolUseId,
        name: block.name,
        args: block.arguments_,
        input: block.isInputComplete,
        executing: block.isExecuting,
        result: block.result,
        error: block.isError,
        ...(block.resultImages.length ? { images: block.resultImages } : {}),
        ...(block.progressTail ? { tail: block.progressTail } : {}),
        ...(block.statusLabel !== undefined ? { label: block.statusLabel } : {}),
      };
    case "error":
      return { kind: "error", code: block.code, message: block.message };
    case "notice":
      return { kind: "notice", text: block.text };
  }
}

function run(events: EngineEvent[], options: { locale?: string } = {}) {
  const list = new ChatBlocks({ now: steppingClock(), locale: options.locale ?? "en-US" });
  for (const event of events) list.consume(event);
  return list.blocks.map(view);
}

const stop = (stopReason: string): EngineEvent => ({ type: "message_stop", stopReason });
const notice = (text: string) => ({ kind: "notice", text });
const tool = (fields: Record<string, unknown>) => ({
  kind: "tool",
  args: "",
  input: false,
  executing: false,
  result: undefined,
  error: false,
  ...fields,
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("ChatBlocks.consume", () => {
  const cases: { name: string; events: EngineEvent[]; blocks: Record<string, unknown>[]; locale?: string }[] = [
    {
      name: "reasoning then answer, completed by their stops, no notice for end_turn",
      events: [
        { type: "message_start" },
        { type: "content_block_start", index: 0, blockType: "thinking" },
        { type: "thinking_delta", index: 0, text: "想" },
        { type: "thinking_delta", index: 0, text: "一想" },
        { type: "content_block_stop", index: 0 },
        { type: "content_block_start", index: 1, blockType: "text" },
        { type: "text_delta", index: 1, text: "答" },
        { type: "text_delta", index: 1, text: "案" },
        { type: "usage_report", inputTokens: 1, outputTokens: 2, totalInputTokens: 1, totalOutputTokens: 2 },
        stop("end_turn"),
      ],
      blocks: [
        { kind: "thinking", text: "想一想", done: true, collapsed: true, ms: 10 },
        { kind: "text", text: "答案", done: true },
      ],
    },
    {
      name: "content_block_stop with thinking and text open completes only the thinking block",
      events: [
        { type: "content_block_start", index: 0, blockType: "thinking" },
        { type: "content_block_start", index: 1, blockType: "text" },
        { type: "content_block_stop", index: 1 },
        { type: "text_delta", index: 1, text: "仍在写" },
      ],
      blocks: [
        { kind: "thinking", text: "", done: true, collapsed: true, ms: 10 },
        { kind: "text", text: "仍在写", done: false },
      ],
    },
    {
      name: "deltas without an open block change nothing",
      events: [
        { type: "text_delta", index: 0, text: "x" },
        { type: "thinking_delta", index: 0, text: "y" },
        { type: "content_block_stop", index: 0 },
      ],
      blocks: [],
    },
    {
      name: "cancelled: open blocks completed, then the notice",
      events: [{ type: "content_block_start", index: 0, blockType: "text" }, { type: "text_delta", index: 0, text: "半" }, stop("cancelled")],
      blocks: [{ kind: "text", text: "半", done: true }, notice("已中断")],
    },
    {
      name: "timeout notice",
      events: [stop("timeout")],
      blocks: [notice("请求超时(60s/600s)。后端可能正忙,可稍后重试或检查网络。")],
    },
    {
      name: "max_turns notice; other reasons append nothing",
      events: [stop("stop"), stop("tool_calls"), stop("error"), stop("max_turns")],
      blocks: [notice("已达本轮对话最大工具调用次数,AI 提前结束。建议新建对话或换种问法。")],
    },
    {
      name: "stream error, stall and retry",
      events: [
        { type: "stream_stalled", elapsedSeconds: 45 },
        { type: "retry_notice", attempt: 2, maxAttempts: 3, reason: "HTTP 503" },
        { type: "stream_error", code: "network_error", message: "HTTP 502: bad gateway" },
      ],
      blocks: [
        { kind: "error", code: "stalled", message: "网络较慢,等待 45s 仍在生成中…" },
        notice("网络抖动,正在自动重连(第 2/3 次)…"),
        { kind: "error", code: "network_error", message: "HTTP 502: bad gateway" },
      ],
    },
    {
      name: "an error mid-answer: the answer so far completed and marked 已中断, then the error",
      events: [
        { type: "message_start" },
        { type: "content_block_start", index: 0, blockType: "thinking" },
        { type: "thinking_delta", index: 0, text: "想" },
        { type: "content_block_stop", index: 0 },
        { type: "content_block_start", index: 1, blockType: "text" },
        { type: "text_delta", index: 1, text: "第一段。" },
        { type: "stream_error", code: "network_error", message: "连接被重置" },
        stop("error"),
      ],
      blocks: [
        { kind: "thinking", text: "想", done: true, collapsed: true, ms: 10 },
        { kind: "text", text: "第一段。", done: true },
        notice("已中断"),
        { kind: "error", code: "network_error", message: "连接被重置" },
      ],
    },
    {
      name: "an error before any answer text, or after the step's answer was finished, marks nothing as cut",
      events: [
        { type: "content_block_start", index: 0, blockType: "text" },
        { type: "text_delta", index: 0, text: "我来读" },
        { type: "content_block_stop", index: 0 },
        { type: "tool_use_start", index: 1, name: "read_file", id: "c1" },
        { type: "tool_use_input_done", index: 1, input: {} },
        { type: "content_block_stop", index: 1 },
        { type: "tool_result_start", toolUseId: "c1", name: "read_file" },
        { type: "tool_result_done", toolUseId: "c1", result: "内容", isError: false },
        { type: "stream_error", code: "overloaded", message: "服务繁忙" },
        stop("error"),
      ],
      blocks: [
        { kind: "text", text: "我来读", done: true },
        tool({ id: "c1", name: "read_file", input: true, result: "内容" }),
        { kind: "error", code: "overloaded", message: "服务繁忙" },
      ],
    },
    {
      name: "an answer cut by a stop that ends in an error without its own error event is marked once",
      events: [
        { type: "content_block_start", index: 0, blockType: "text" },
        { type: "text_delta", index: 0, text: "半" },
        stop("error"),
        stop("error"),
      ],
      blocks: [{ kind: "text", text: "半", done: true }, notice("已中断")],
    },
    {
      name: "budget warning rounds the share and groups the thousands",
      events: [{ type: "context_budget_warning", currentInputTokens: 123456, softLimitTokens: 160000, usagePercent: 77 }],
      blocks: [
        notice(
          "当前对话已使用约 77% 上下文(123,456 / 160,000 tokens)。继续追加可能让 AI 截断早期内容,建议[新建对话]开启新话题以获得更佳效果。",
        ),
      ],
    },
    {
      name: "budget warning rounds half up and follows the locale's grouping",
      locale: "de-DE",
      events: [{ type: "context_budget_warning", currentInputTokens: 1005, softLimitTokens: 2000, usagePercent: 50 }],
      blocks: [
        notice("当前对话已使用约 50% 上下文(1.005 / 2.000 tokens)。继续追加可能让 AI 截断早期内容,建议[新建对话]开启新话题以获得更佳效果。"),
      ],
    },
    {
      name: "compaction notices with and without a note; the start shows nothing",
      events: [
        { type: "compaction_started", strategy: "summary", beforeMessages: 40 },
        { type: "compaction_completed", strategy: "summary", beforeMessages: 40, afterMessages: 3, note: "" },
        { type: "compaction_completed", strategy: "summary", beforeMessages: 40, afterMessages: 3, note: "保留最近 3 条" },
        { type: "compaction_completed", strategy: "snip", beforeMessages: 40, afterMessages: 40, note: "" },
        { type: "compaction_completed", strategy: "snip", beforeMessages: 40, afterMessages: 40, freedChars: 9000, note: "释放 9000 字符" },
      ],
      blocks: [
        notice("已总结早期对话"),
        notice("已总结早期对话 · 保留最近 3 条"),
        notice("已清理旧工具输出"),
        notice("已清理旧工具输出 · 释放 9000 字符"),
      ],
    },
    {
      name: "the raised output limit reads 64K; a continuation shows its own reason",
      events: [
        { type: "max_tokens_extended", newMaxTokens: 65536, reason: "输出被截断" },
        { type: "max_tokens_extended", newMaxTokens: 33000, reason: "x" },
        { type: "max_tokens_extended", newMaxTokens: 0, reason: "自动续写 1/3（上轮被 token 上限截断）" },
      ],
      blocks: [notice("输出过长,已自动扩容到 64K 重试"), notice("输出过长,已自动扩容到 32K 重试"), notice("自动续写 1/3（上轮被 token 上限截断）")],
    },
    {
      name: "a tool call from start to result, with images of the result",
      events: [
        { type: "tool_use_start", index: 2, id: "call_a", name: "read_file" },
        { type: "tool_use_input_delta", index: 2, partialJson: '{"pa' },
        { type: "tool_use_input_delta", index: 2, partialJson: 'th":"a"}' },
        { type: "tool_use_input_done", index: 2, input: { path: "a" } },
        { type: "tool_result_start", toolUseId: "call_a", name: "read_file" },
        {
          type: "tool_result_done",
          toolUseId: "call_a",
          result: "ok",
          isError: false,
          resultBlocks: [
            { type: "text", text: "ok" },
            { type: "image", source: { type: "base64", media_type: "image/png", data: "iVBO" } },
          ],
        },
      ],
      blocks: [
        tool({ id: "call_a", name: "read_file", args: '{"path":"a"}', input: true, result: "ok", images: [{ mediaType: "image/png", data: "iVBO" }] }),
      ],
    },
    {
      name: "events for an unknown index or id are ignored",
      events: [
        { type: "tool_use_start", index: 0, id: "c", name: "t" },
        { type: "tool_use_input_delta", index: 7, partialJson: "{}" },
        { type: "tool_use_input_done", index: 7, input: {} },
        { type: "tool_result_start", toolUseId: "nope", name: "t" },
        { type: "tool_result_progress", toolUseId: "nope", data: { phase: "stdout", text: "x" } },
        { type: "tool_result_done", toolUseId: "nope", result: "r", isError: false },
        { type: "unheard_of" } as unknown as EngineEvent,
      ],
      blocks: [tool({ id: "c", name: "t" })],
    },
    {
      name: "two calls with one id: later events reach the later block",
      events: [
        { type: "tool_use_start", index: 0, id: "dup", name: "first" },
        { type: "tool_use_input_done", index: 0, input: {} },
        { type: "tool_use_start", index: 1, id: "dup", name: "second" },
        // index 0 still maps to "dup", which now finds the later block
        { type: "tool_use_input_delta", index: 0, partialJson: "{}" },
        { type: "tool_result_start", toolUseId: "dup", name: "second" },
        { type: "tool_result_done", toolUseId: "dup", result: "done", isError: false },
      ],
      blocks: [tool({ id: "dup", name: "first", input: true }), tool({ id: "dup", name: "second", args: "{}", result: "done" })],
    },
  ];

  it.each(cases)("$name", ({ events, blocks, locale }) => {
    expect(run(events, locale ? { locale } : {})).toEqual(blocks);
  });

  it("reports a call as executing between its start and its result", () => {
    const list = new ChatBlocks();
    list.consume({ type: "tool_use_start", index: 0, id: "c", name: "bash" });
    const block = list.blocks[0] as ToolCallBlock;
    list.consume({ type: "tool_result_start", toolUseId: "c", name: "bash" });
    expect(block.isExecuting).toBe(false); // the input is not complete yet
    list.consume({ type: "tool_use_input_done", index: 0, input: {} });
    expect([block.isExecuting, block.isComplete]).toEqual([true, false]);
    list.consume({ type: "tool_result_done", toolUseId: "c", result: "", isError: false });
    expect([block.isExecuting, block.hasResult, block.isComplete]).toEqual([false, true, true]);
  });

  it("times a thinking block by the clock and closes it again on completion", () => {
    const readings = [500, 2750];
    const list = new ChatBlocks({ now: () => readings.shift()! });
    list.consume({ type: "content_block_start", index: 0, blockType: "thinking" });
    const thinking = list.blocks[0] as ThinkingBlock;
    expect([thinking.startedAt, thinking.durationMs, thinking.isCollapsed]).toEqual([500, undefined, true]);
    thinking.isCollapsed = false; // the user opens it while it streams
    list.consume(stop("end_turn"));
    expect([thinking.endedAt, thinking.durationMs, thinking.isCollapsed, thinking.isComplete]).toEqual([2750, 2250, true, true]);
  });

  it("clear forgets the blocks, the index map and the open blocks", () => {
    const list = new ChatBlocks();
    list.consume({ type: "content_block_start", index: 0, blockType: "text" });
    list.consume({ type: "tool_use_start", index: 1, id: "c", name: "t" });
    list.clear();
    list.consume({ type: "text_delta", index: 0, text: "lost" });
    list.consume({ type: "tool_use_input_delta", index: 1, partialJson: "{}" });
    expect(list.blocks).toEqual([]);
  });

  it("adds the user's block with empty lists for what is missing", () => {
    const list = new ChatBlocks();
    list.addUserMessage("你好 @[file:a.txt]");
    list.addUserMessage("图", "msg_1", [{ mediaType: "image/png", data: "AA", name: "a.png" }], [{ name: "b.pdf", ext: "pdf", absPath: "/b.pdf" }]);
    expect(list.blocks.map(view)).toEqual([
      { kind: "user", text: "你好 @[file:a.txt]", messageId: undefined, images: [], files: [] },
      {
        kind: "user",
        text: "图",
        messageId: "msg_1",
        images: [{ mediaType: "image/png", data: "AA", name: "a.png" }],
        files: [{ name: "b.pdf", ext: "pdf", absPath: "/b.pdf" }],
      },
    ]);
    expect(list.blocks.every((b) => b.isComplete)).toBe(true);
  });
});

describe("ToolCallBlock progress", () => {
  it("keeps the last 1024 characters of the output and reads the sidecar's phases", () => {
    const block = new ToolCallBlock("c", "py__run");
    const first = "a".repeat(1500);
    block.consumeProgress({ phase: "stdout", text: first });
    block.consumeProgress({ phase: "stderr", text: "0123456789" });
    expect(block.progressTail).toBe((first + "0123456789").slice(-1024));
    expect(block.progressTail).toHaveLength(PROGRESS_TAIL_CAP);

    const small = new ToolCallBlock("d", "py__run");
    small.consumeProgress({ phase: "stdout", text: "行一\n" });
    small.consumeProgress({ phase: "stdout", text: "" });
    small.consumeProgress({ phase: "user", payload: { step: 2, of: [3] } });
    small.consumeProgress({ phase: "user", payload: "文本" });
    small.consumeProgress({ phase: "user" });
    expect(small.progressTail).toBe('行一\n[user] {"step":2,"of":[3]}\n[user] 文本\n');
  });

  it("sets the status label for exec_start and missing_pip; other records change nothing", () => {
    const block = new ToolCallBlock("c", "py__run");
    block.consumeProgress({ phase: "exec_start" });
    expect(block.statusLabel).toBe("执行中...");
    block.consumeProgress({ phase: "missing_pip", pip_name: "openpyxl" });
    expect(block.statusLabel).toBe("装包中:openpyxl");
    const before = { tail: block.progressTail, label: block.statusLabel };
    for (const data of [
      { phase: "missing_pip", pip_name: 3 },
      { phase: "exec_done" },
      { phase: "waiting_for_user", text: "x" },
      { phase: 7, text: "x" },
      { text: "no phase" },
      { phase: "stdout", text: 42 },
      "plain text",
      null,
      ["stdout"],
      12,
    ]) {
      block.consumeProgress(data);
    }
    expect({ tail: block.progressTail, label: block.statusLabel }).toEqual(before);
  });
});

describe("ToolCallBlock.markResult", () => {
  it("warns about a failed call in three lines, cutting the arguments at 200 and the result at 1500", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const long = new ToolCallBlock("call_9", "write_file");
    long.appendArguments("x".repeat(250));
    long.markResult("e".repeat(1600), true);
    const short = new ToolCallBlock("call_8", "read_file");
    short.appendArguments("y".repeat(200));
    short.markResult("r".repeat(1500), true);
    new ToolCallBlock("call_7", "ok").markResult("fine", false);

    expect(warn).toHaveBeenCalledTimes(2);
    expect(String(warn.mock.calls[0]![0]).split("\n")).toEqual([
      "[tool-fail] name=write_file id=call_9",
      `  args=${"x".repeat(200)}…(250)`,
      `  result=${"e".repeat(1500)}…(原长 1600)`,
    ]);
    expect(String(warn.mock.calls[1]![0]).split("\n")).toEqual([
      "[tool-fail] name=read_file id=call_8",
      `  args=${"y".repeat(200)}`,
      `  result=${"r".repeat(1500)}`,
    ]);
    expect([long.isError, long.result?.length]).toEqual([true, 1600]);
  });

  it("keeps its own copy of the images and ignores an empty list", () => {
    const block = new ToolCallBlock("c", "t");
    const images = [{ mediaType: "image/png", data: "A" }];
    block.markResult("r", false, images);
    images.push({ mediaType: "image/gif", data: "B" });
    expect(block.resultImages).toEqual([{ mediaType: "image/png", data: "A" }]);
    block.markResult("again", false, []);
    expect(block.resultImages).toHaveLength(1);
  });
});

describe("ChatBlocks.rebuildFromMessages", () => {
  const png = { type: "image" as const, source: { type: "base64" as const, media_type: "image/png", data: "iVBO" } };
  const file = { name: "报告.pdf", ext: "pdf", absPath: "/home/u/报告.pdf" };
  const cases: { name: string; messages: ChatMessage[]; attachments?: Record<string, typeof file[]>; blocks: Record<string, unknown>[] }[] = [
    {
      name: "empty-text user message with one attachment",
      messages: [{ id: "m1", role: "user", content: "" }],
      attachments: { m1: [file] },
      blocks: [{ kind: "user", text: "", messageId: "m1", images: [], files: [file] }],
    },
    {
      name: "empty-text user message with nothing attached, and a system message",
      messages: [
        { id: "m1", role: "user", content: "" },
        { id: "m2", role: "user" },
        { id: "s", role: "system", content: "系统" },
      ],
      blocks: [],
    },
    {
      name: "user content as a list: texts joined by line feeds, images without names",
      messages: [
        { id: "m1", role: "user", content: [{ type: "text", text: "看图" }, png, { type: "text", text: "第二段" }] },
        { id: "m2", role: "user", content: [png] },
        { id: "m3", role: "user", content: [] },
      ],
      blocks: [
        { kind: "user", text: "看图\n第二段", messageId: "m1", images: [{ mediaType: "image/png", data: "iVBO" }], files: [] },
        { kind: "user", text: "", messageId: "m2", images: [{ mediaType: "image/png", data: "iVBO" }], files: [] },
      ],
    },
    {
      name: "reasoning as a collapsed, completed block without duration; text; calls with input complete (without a result: cut off)",
      messages: [
        {
          id: "a1",
          role: "assistant",
          content: "我来读",
          reasoningContent: "先想",
          toolCalls: [
            { id: "c1", name: "read_file", argumentsJson: '{"path":"a"}' },
            { id: "c2", name: "write_file", argumentsJson: "{}" },
          ],
        },
        { id: "a2", role: "assistant", content: "", reasoningContent: "" },
      ],
      blocks: [
        { kind: "thinking", text: "先想", done: true, collapsed: true, ms: undefined },
        { kind: "text", text: "我来读", done: true },
        tool({ id: "c1", name: "read_file", args: '{"path":"a"}', input: true, result: "已中断", error: true }),
        tool({ id: "c2", name: "write_file", args: "{}", input: true, result: "已中断", error: true }),
      ],
    },
    {
      name: "tool messages: unmatched skipped, failure marks kept (quietly), list contents with images",
      messages: [
        {
          id: "a1",
          role: "assistant",
          toolCalls: [
            { id: "c1", name: "bash", argumentsJson: "{}" },
            { id: "c2", name: "look", argumentsJson: "{}" },
            { id: "c3", name: "no_such_tool", argumentsJson: "{}" },
          ],
        },
        { id: "t0", role: "tool", toolCallId: "nobody", content: "orphan" },
        { id: "t1", role: "tool", toolCallId: "c1", content: "Error: exit 1" },
        { id: "t2", role: "tool", toolCallId: "c2", content: [{ type: "text", text: "一" }, png, { type: "text", text: "二" }], isError: true },
        { id: "t3", role: "tool", content: "no call id" },
        { id: "t4", role: "tool", toolCallId: "c3", content: "未注册该工具,无法执行", isError: true },
      ],
      blocks: [
        tool({ id: "c1", name: "bash", args: "{}", input: true, result: "Error: exit 1" }),
        tool({ id: "c2", name: "look", args: "{}", input: true, result: "一\n二", error: true, images: [{ mediaType: "image/png", data: "iVBO" }] }),
        tool({ id: "c3", name: "no_such_tool", args: "{}", input: true, result: "未注册该工具,无法执行", error: true }),
      ],
    },
    {
      name: "turn marks: a failed and a never-ended turn show failed; a stopped turn and a cut-short answer end with the quiet note",
      messages: [
        { id: "u1", role: "user", content: "第一问", turnStatus: "failed" },
        { id: "u2", role: "user", content: "第二问", turnStatus: "stopped" },
        { id: "u3", role: "user", content: "第三问" },
        { id: "a3", role: "assistant", content: "写到一半", interrupted: true },
        { id: "u4", role: "user", content: "第四问" },
        { id: "a4", role: "assistant", content: "完整" },
        { id: "u5", role: "user", content: "第五问", turnStatus: "stopped" },
        { id: "a5", role: "assistant", toolCalls: [{ id: "c1", name: "bash", argumentsJson: "{}" }] },
        { id: "t5", role: "tool", toolCallId: "c1", content: "ok" },
        { id: "u6", role: "user", content: "第六问", turnStatus: "pending" },
      ],
      blocks: [
        { kind: "user", text: "第一问", messageId: "u1", images: [], files: [], failed: true },
        { kind: "user", text: "第二问", messageId: "u2", images: [], files: [] },
        { kind: "notice", text: "已停止" },
        { kind: "user", text: "第三问", messageId: "u3", images: [], files: [] },
        { kind: "text", text: "写到一半", done: true },
        { kind: "notice", text: "已停止" },
        { kind: "user", text: "第四问", messageId: "u4", images: [], files: [] },
        { kind: "text", text: "完整", done: true },
        { kind: "user", text: "第五问", messageId: "u5", images: [], files: [] },
        tool({ id: "c1", name: "bash", args: "{}", input: true, result: "ok" }),
        { kind: "notice", text: "已停止" },
        { kind: "user", text: "第六问", messageId: "u6", images: [], files: [], failed: true },
        { kind: "notice", text: "已中断" },
      ],
    },
    {
      name: "a turn the program did not live to finish: its answer so far, its running call cut off, the interrupted note; so does a failed turn's cut answer",
      messages: [
        { id: "u1", role: "user", content: "跑个命令", turnStatus: "pending" },
        { id: "a1", role: "assistant", content: "我来运行", toolCalls: [{ id: "c1", name: "bash", argumentsJson: '{"command":"sleep 60"}' }] },
        { id: "a2", role: "assistant", content: "写到一半", interrupted: true },
        { id: "u2", role: "user", content: "再问", turnStatus: "failed" },
        { id: "a3", role: "assistant", content: "半截", interrupted: true },
      ],
      blocks: [
        { kind: "user", text: "跑个命令", messageId: "u1", images: [], files: [], failed: true },
        { kind: "text", text: "我来运行", done: true },
        tool({ id: "c1", name: "bash", args: '{"command":"sleep 60"}', input: true, result: "已中断", error: true }),
        { kind: "text", text: "写到一半", done: true },
        { kind: "notice", text: "已中断" },
        { kind: "user", text: "再问", messageId: "u2", images: [], files: [], failed: true },
        { kind: "text", text: "半截", done: true },
        { kind: "notice", text: "已中断" },
      ],
    },
  ];

  it.each(cases)("$name", ({ messages, attachments, blocks }) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const list = new ChatBlocks();
    list.consume({ type: "content_block_start", index: 0, blockType: "text" });
    list.rebuildFromMessages(messages, new Map(Object.entries(attachments ?? {})));
    list.consume({ type: "text_delta", index: 0, text: "stale" }); // the open block was forgotten
    expect(list.blocks.map(view)).toEqual(blocks);
    expect(warn).not.toHaveBeenCalled();
  });

  it("a failed turn is marked in place and run again from its message: what followed it goes", () => {
    const list = new ChatBlocks();
    list.rebuildFromMessages([
      { id: "u1", role: "user", content: "早先" },
      { id: "a1", role: "assistant", content: "答" },
      { id: "u2", role: "user", content: "再问", turnStatus: "failed" },
      { id: "a2", role: "assistant", content: "半截" },
    ]);
    const marked = list.blocks[2]!;
    expect(list.markUserFailed("u2", true)).toBe(false);
    expect(list.markUserFailed("u1", true)).toBe(true);
    // A new block object, so that its view draws again.
    expect(list.blocks[0]).toMatchObject({ kind: "user", failed: true });
    list.resumeFromUserMessage("再问", "u2");
    expect(list.blocks.map(view)).toEqual([
      { kind: "user", text: "早先", messageId: "u1", images: [], files: [], failed: true },
      { kind: "text", text: "答", done: true },
      { kind: "user", text: "再问", messageId: "u2", images: [], files: [] },
    ]);
    expect(list.blocks[2]).not.toBe(marked);
    // A message no longer in the list is added.
    list.resumeFromUserMessage("别处", "u9");
    expect(list.blocks.at(-1)).toMatchObject({ kind: "user", text: "别处", messageId: "u9", failed: false });
  });

  it("reads the stored attachment lists, skipping what does not parse; a list with entries left out is logged", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const map = attachmentsByMessageId([
      { id: "ok", attachmentsJson: JSON.stringify([file, { name: "x" }]) },
      { id: "bad", attachmentsJson: "[{oops" },
      { id: "empty", attachmentsJson: "[]" },
      { id: "object", attachmentsJson: '{"name":"a"}' },
      { id: "none", attachmentsJson: null },
      { id: "absent" },
      { id: "nulls", attachmentsJson: "[null]" },
    ]);
    expect([...map]).toEqual([["ok", [file]]]);
    expect(warn.mock.calls.map((c) => String(c[0]))).toEqual([
      "[ChatMessage] 消息 ok 存有无法读取的内容,已略过或以占位代替:attachments_json",
      "[ChatMessage] 消息 nulls 存有无法读取的内容,已略过或以占位代替:attachments_json",
    ]);
  });
});

describe("registries", () => {
  it("gives one list per conversation, created empty on first request", () => {
    const a = blocksFor("conv_reg_a");
    expect(a.blocks).toEqual([]);
    a.addUserMessage("hi");
    expect(blocksFor("conv_reg_a")).toBe(a);
    expect(blocksFor("conv_reg_b")).not.toBe(a);
  });

  it("publishes a new set on each change and tells the subscribers", () => {
    const listener = vi.fn();
    const unsubscribe = subscribeStreamingConversations(listener);
    const before = streamingConversations();
    setConversationStreaming("conv_s1", true);
    const one = streamingConversations();
    expect(one).not.toBe(before);
    expect(before.has("conv_s1")).toBe(false);
    setConversationStreaming("conv_s1", true); // no change: same snapshot, nobody told
    expect(streamingConversations()).toBe(one);
    setConversationStreaming("conv_s2", true);
    setConversationStreaming("conv_s1", false);
    expect([...streamingConversations()]).toEqual(["conv_s2"]);
    expect([...one]).toEqual(["conv_s1"]);
    expect(listener).toHaveBeenCalledTimes(3);
    unsubscribe();
    setConversationStreaming("conv_s2", false);
    expect(listener).toHaveBeenCalledTimes(3);
    expect(streamingConversations().size).toBe(0);
  });
});
