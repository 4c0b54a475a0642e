import { afterEach, describe, expect, it, vi } from "vitest";
import {
  CitationStore,
  currentCitationSlot,
  currentCitationStore,
  setCurrentCitationStore,
  subscribeCurrentCitationStore,
} from "../citations";
import { createConversation } from "../conversation";
import * as ids from "../ids";
import { contentToText, messageFromColumns, messageToColumns, type ChatMessage } from "../messages";

describe("identifiers", () => {
  afterEach(() => ids.setIdSource());

  it.each([
    ["conversation", () => ids.newConversationId(), /^conv_\d+_[0-9a-z]{6}$/],
    ["chat-service message", () => ids.newChatMessageId(), /^msg_\d+_[0-9a-z]{6}$/],
    ["engine message", () => ids.newEngineMessageId(), /^msg_\d+_[0-9a-f]{4}$/],
    ["memory", () => ids.newMemoryId(), /^mem_\d+_[0-9a-f]{4}$/],
    ["extracted memory", () => ids.newAutoMemoryId(), /^mem_auto_\d+_[0-9a-z]{5}$/],
    ["space", () => ids.newSpaceId(), /^space_\d+_[0-9a-f]{4}$/],
    ["item", () => ids.newItemId(), /^item_\d+_[0-9a-f]{4}$/],
    ["task", () => ids.newTaskId(), /^task_\d+_[0-9a-f]{4}$/],
    ["background agent", () => ids.newAsyncAgentId(), /^asyncagent_\d+_[0-9a-f]{4}$/],
    ["sub-agent run", () => ids.newSubConversationId("conv_1_abcdef"), /^sub_conv_1_abcdef_\d+_[0-9a-f]{4}$/],
    ["reminder", () => ids.newCronId(), /^cron_\d+_[0-9a-z]{6}$/],
    ["approval", () => ids.newQueueItemId("a"), /^a_\d+_[0-9a-z]{6}$/],
    ["plan approval", () => ids.newQueueItemId("plan"), /^plan_\d+_[0-9a-z]{6}$/],
  ])("%s", (_name, make, pattern) => {
    for (let i = 0; i < 200; i++) expect(make()).toMatch(pattern);
  });

  it("uses the clock and pads the hexadecimal suffix; the extremes of the random source stay in range", () => {
    ids.setIdSource({ now: () => 1700000000000, random: () => 0 });
    expect(ids.newEngineMessageId()).toBe("msg_1700000000000_0000");
    expect(ids.newConversationId()).toBe("conv_1700000000000_000000");
    ids.setIdSource({ now: () => 5, random: () => 0.9999999 });
    expect(ids.newEngineMessageId()).toBe("msg_5_ffff");
    expect(ids.newAutoMemoryId()).toBe("mem_auto_5_zzzzz");
  });

  it("derives the ids that have no random part", () => {
    expect(ids.chunkId("item_1_abcd", 0)).toBe("item_1_abcd_chunk_0");
    expect(ids.orphanResultId("msg_1_abcd", "call_2")).toBe("msg_1_abcd_orphan_call_2");
  });
});

describe("content text", () => {
  it.each([
    [undefined, ""],
    ["plain", "plain"],
    [
      [
        { type: "text", text: "看" },
        { type: "image", source: { type: "base64", media_type: "image/png", data: "QUJD" } },
        { type: "text", text: "图" },
      ],
      "看[image: image/png, 4B base64]图",
    ],
  ])("%j", (content, expected) => {
    expect(contentToText(content as ChatMessage["content"])).toBe(expected);
  });
});

describe("stored form", () => {
  it("writes blocks as JSON with a null text, and reads them back", () => {
    const message: ChatMessage = {
      id: "msg_1_abcd",
      role: "assistant",
      content: "答",
      reasoningContent: "想",
      toolCalls: [{ id: "c", name: "read_file", argumentsJson: '{"path":"a"}' }],
    };
    const columns = messageToColumns(message);
    expect(columns).toEqual({
      id: "msg_1_abcd",
      role: "assistant",
      content: "答",
      content_blocks_json: null,
      reasoning_content: "想",
      tool_call_id: null,
      tool_calls_json: '[{"id":"c","name":"read_file","argumentsJson":"{\\"path\\":\\"a\\"}"}]',
    });
    expect(messageFromColumns(columns)).toEqual(message);
    const blocks: ChatMessage = { id: "t", role: "tool", toolCallId: "c", content: [{ type: "text", text: "x" }] };
    expect(messageToColumns(blocks)).toMatchObject({ content: null, content_blocks_json: '[{"type":"text","text":"x"}]' });
    expect(messageFromColumns(messageToColumns(blocks))).toEqual(blocks);
  });

  it.each<[string, ChatMessage, string | null]>([
    ["a failed tool result", { id: "t", role: "tool", toolCallId: "c", content: "未注册该工具,无法执行", isError: true }, '{"isError":true}'],
    ["a failed result with images", { id: "t", role: "tool", toolCallId: "c", content: [{ type: "text", text: "x" }], isError: true }, '{"isError":true}'],
    ["a successful tool result", { id: "t", role: "tool", toolCallId: "c", content: "ok" }, null],
    ["an answer cut short by a stop", { id: "a", role: "assistant", content: "写到一半", reasoningContent: "想", interrupted: true }, '{"interrupted":true}'],
    ["a user message whose turn runs", { id: "u", role: "user", content: "你好", turnStatus: "pending" }, '{"turn":"pending"}'],
    ["a user message whose turn failed", { id: "u", role: "user", content: [{ type: "text", text: "看图" }], turnStatus: "failed" }, '{"turn":"failed"}'],
    ["a user message whose turn was stopped", { id: "u", role: "user", content: "停", turnStatus: "stopped" }, '{"turn":"stopped"}'],
  ])("keeps the mark of %s", (_name, message, column) => {
    expect(messageToColumns(message).tool_calls_json).toBe(column);
    expect(messageFromColumns(messageToColumns(message))).toEqual(message);
  });

  it.each<[string, string | null, boolean | undefined]>([
    ["a row written before the mark existed", null, undefined],
    ["a mark that is not true", '{"isError":"yes"}', undefined],
    ["an array in the column", "[]", undefined],
    ["unparsable text", "{isError", undefined],
  ])("reads %s as a successful result", (_name, column, expected) => {
    const message = messageFromColumns({ id: "t", role: "tool", content: "ok", tool_call_id: "c", tool_calls_json: column });
    expect(message.isError).toBe(expected);
    expect(message.toolCalls).toBeUndefined();
  });

  it.each<[string, ChatMessage]>([
    ["an unknown turn state", { id: "u", role: "user", content: "x", turnStatus: "done" as never }],
    ["a cut-short mark on a user message", { id: "u", role: "user", content: "x", interrupted: true }],
    ["a turn state on an answer", { id: "a", role: "assistant", content: "x", turnStatus: "failed" }],
  ])("drops %s", (_name, message) => {
    const { interrupted: _i, turnStatus: _t, ...plain } = message;
    const column = JSON.stringify({ interrupted: message.interrupted, turn: message.turnStatus });
    expect(messageFromColumns({ id: message.id, role: message.role, content: "x", tool_calls_json: column })).toEqual(plain);
  });

  it("marks only tool messages as failed", () => {
    const assistant: ChatMessage = { id: "a", role: "assistant", content: "答", isError: true };
    expect(messageToColumns(assistant).tool_calls_json).toBeNull();
    expect(messageFromColumns({ id: "a", role: "assistant", content: "答", tool_calls_json: '{"isError":true}' })).toEqual({
      id: "a",
      role: "assistant",
      content: "答",
    });
  });

  const png = { type: "image", source: { type: "base64", media_type: "image/png", data: "iVBO" } } as const;
  it.each<[string, { content_blocks_json?: string; tool_calls_json?: string }, Partial<ChatMessage>]>([
    ["an image without media_type", { content_blocks_json: JSON.stringify([{ type: "text", text: "看" }, { type: "image", source: { type: "base64", data: "iVBO" } }]) }, { content: [{ type: "text", text: "看" }, { type: "text", text: "[无法读取的内容]" }] }],
    ["an image without a source, beside a good one", { content_blocks_json: JSON.stringify([{ type: "image" }, png]) }, { content: [{ type: "text", text: "[无法读取的内容]" }, png] }],
    ["null and a text that is no text", { content_blocks_json: '[null,{"type":"text","text":5},{"type":"video"}]' }, { content: [0, 1, 2].map(() => ({ type: "text" as const, text: "[无法读取的内容]" })) }],
    ["a call whose name is null", { tool_calls_json: '[{"id":"c1","name":null,"argumentsJson":"{}"}]' }, { toolCalls: [{ id: "c1", name: "unknown_tool", argumentsJson: "{}" }] }],
    ["a call without arguments beside one without an id", { tool_calls_json: '[{"id":"c1","name":"bash"},{"name":"x"},null]' }, { toolCalls: [{ id: "c1", name: "bash", argumentsJson: "{}" }] }],
    ["only calls that cannot be read", { tool_calls_json: "[null,5]" }, {}],
  ])("reads a damaged row (%s) with stand-ins, logged once", (_name, columns, expected) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const id = `m_${Math.random()}`;
    const row = { id, role: "assistant", content: "原文", ...columns };
    const read = messageFromColumns(row);
    expect(read).toEqual({ id, role: "assistant", ...(columns.content_blocks_json ? {} : { content: "原文" }), ...expected });
    messageFromColumns(row);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0]![0])).toContain(`[ChatMessage] 消息 ${id} `);
    // The stand-ins are plain readable values: the text and the calls survive a round trip.
    expect(messageFromColumns(messageToColumns(read))).toEqual(read);
  });

  it("ignores unparsable JSON columns", () => {
    expect(
      messageFromColumns({ id: "m", role: "tool", content: "text", content_blocks_json: "{bad", tool_calls_json: '{"not":"array"}' }),
    ).toEqual({ id: "m", role: "tool", content: "text" });
  });
});

describe("citations", () => {
  it("allocates from the given number and replaces by id without touching the counter", () => {
    const store = new CitationStore(7);
    expect(store.allocate()).toBe(7);
    expect(store.allocate()).toBe(8);
    store.register({ id: 7, title: "a", source: "https://example.com", snippet: "s" });
    store.register({ id: 8, title: "b", source: "doc.pdf", snippet: "s", toolUseId: "call_1" });
    store.register({ id: 7, title: "a2", source: "https://example.com", snippet: "s2", relevance: 0.9 });
    expect(store.nextId).toBe(9);
    expect(store.length).toBe(2);
    expect(store.all.map((c) => c.title)).toEqual(["a2", "b"]);
    expect(store.get(8)?.source).toBe("doc.pdf");
    expect(new CitationStore().allocate()).toBe(1);
  });

  it("replaces the current store and tells the listeners until they unsubscribe", () => {
    const listener = vi.fn();
    const off = subscribeCurrentCitationStore(listener);
    const store = new CitationStore();
    setCurrentCitationStore("conv_a", store);
    expect(currentCitationStore()).toBe(store);
    expect(currentCitationSlot()).toEqual({ conversationId: "conv_a", store });
    off();
    setCurrentCitationStore("conv_b", new CitationStore());
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe("conversation", () => {
  it("starts with the defaults", () => {
    const c = createConversation({ id: "conv_x" });
    expect(c).toMatchObject({
      title: "新对话",
      messages: [],
      totalInputTokens: 0,
      totalOutputTokens: 0,
      totalCacheReadTokens: 0,
      lastTurnInputTokens: 0,
      compactionFailureCount: 0,
      budgetWarningEmitted: false,
      denialState: { consecutiveDenials: 0, totalDenials: 0 },
    });
    expect(c.citationStore.nextId).toBe(1);
    expect(c.discoveredTools.size).toBe(0);
  });
});
