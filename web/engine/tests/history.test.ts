import { describe, expect, it } from "vitest";
import { applyReminder, historyWindow, isContextTooLong, isOutputLimitHit, normalizeMessages, reminderText } from "../history";
import type { ChatMessage } from "../messages";

const msg = (i: number, role: ChatMessage["role"], content = `m${i}`): ChatMessage => ({ id: `id${i}`, role, content });

describe("history window", () => {
  it("uses a history of up to 30 messages whole, as a copy", () => {
    const list = Array.from({ length: 30 }, (_, i) => msg(i + 1, i % 2 ? "assistant" : "user"));
    const window = historyWindow(list, 30);
    expect(window).toEqual(list);
    expect(window).not.toBe(list);
  });

  it("moves the start back to the nearest user message (40 messages, 10th user, 11th assistant: 10 to 40)", () => {
    const list = Array.from({ length: 40 }, (_, i) => msg(i + 1, i + 1 === 10 ? "user" : i + 1 === 11 ? "assistant" : "tool"));
    const window = historyWindow(list, 30);
    expect(window.map((m) => m.id)).toEqual(list.slice(9).map((m) => m.id));
  });

  it("stops at the first message when no user message comes before the start", () => {
    const list = Array.from({ length: 35 }, (_, i) => msg(i + 1, "assistant"));
    expect(historyWindow(list, 30)).toHaveLength(35);
  });

  it("starts exactly at the 30th from the end when that is a user message", () => {
    const list = Array.from({ length: 40 }, (_, i) => msg(i + 1, i + 1 === 11 ? "user" : "assistant"));
    expect(historyWindow(list, 30)[0]!.id).toBe("id11");
  });
});

describe("reminders", () => {
  const reminder = reminderText([{ text: "任务 A 进行中" }, { text: "任务 B 待办" }])!;

  it("joins the entries between the tags", () => {
    expect(reminder).toBe("<system-reminder>\n任务 A 进行中\n任务 B 待办\n</system-reminder>");
    expect(reminderText([])).toBeNull();
  });

  it("goes in front of the last user message only, on a copy", () => {
    const list = [msg(1, "user", "first"), msg(2, "assistant"), msg(3, "user", "second"), msg(4, "tool")];
    const out = applyReminder(list, reminder);
    expect(out[2]!.content).toBe(`${reminder}\n\nsecond`);
    expect(out[0]!.content).toBe("first");
    expect(list[2]!.content).toBe("second");
  });

  it.each([
    ["an empty content", "", (r: string) => r],
    ["no content", undefined, (r: string) => r],
  ])("stands alone for %s", (_n, content, expected) => {
    const out = applyReminder([{ id: "u", role: "user", content }], reminder);
    expect(out[0]!.content).toBe(expected(reminder));
  });

  it("keeps a block list and puts the reminder first", () => {
    const image = { type: "image" as const, source: { type: "base64" as const, media_type: "image/png", data: "AA" } };
    const out = applyReminder([{ id: "u", role: "user", content: [{ type: "text", text: "看图" }, image] }], reminder);
    expect(out[0]!.content).toEqual([{ type: "text", text: reminder }, { type: "text", text: "看图" }, image]);
  });

  it("adds nothing without a user message", () => {
    const list = [msg(1, "assistant")];
    expect(applyReminder(list, reminder)).toEqual(list);
  });
});

describe("message normalizer", () => {
  it("drops empty messages and keeps tool messages always", () => {
    const out = normalizeMessages([
      { id: "u1", role: "user", content: "  " },
      { id: "u2", role: "user", content: [] },
      { id: "s1", role: "system", content: "摘要" },
      { id: "a1", role: "assistant", content: "" },
      { id: "a2", role: "assistant", content: " ", reasoningContent: "想" },
      { id: "u3", role: "user", content: "hi" },
      { id: "t1", role: "tool", toolCallId: "x", content: "" },
    ]);
    expect(out.map((m) => m.id)).toEqual(["s1", "a2", "u3", "t1"]);
  });

  it("merges neighbouring assistant messages into the first", () => {
    const out = normalizeMessages([
      { id: "a1", role: "assistant", content: "one", reasoningContent: "r1", toolCalls: [{ id: "c1", name: "t", argumentsJson: "{}" }] },
      { id: "a2", role: "assistant", content: "", reasoningContent: "r2" },
      { id: "a3", role: "assistant", content: "three", toolCalls: [{ id: "c2", name: "t", argumentsJson: "{}" }] },
      { id: "t1", role: "tool", toolCallId: "c1", content: "r" },
      { id: "t2", role: "tool", toolCallId: "c2", content: "r" },
    ]);
    expect(out[0]).toEqual({
      id: "a1",
      role: "assistant",
      content: "one\nthree",
      reasoningContent: "r2",
      toolCalls: [
        { id: "c1", name: "t", argumentsJson: "{}" },
        { id: "c2", name: "t", argumentsJson: "{}" },
      ],
    });
    expect(out).toHaveLength(3);
  });

  it("inserts placeholder results right after the assistant message, before the existing results, in call order", () => {
    const out = normalizeMessages([
      { id: "u", role: "user", content: "go" },
      {
        id: "a",
        role: "assistant",
        content: "",
        toolCalls: [
          { id: "c1", name: "t", argumentsJson: "{}" },
          { id: "c2", name: "t", argumentsJson: "{}" },
          { id: "c3", name: "t", argumentsJson: "{}" },
        ],
      },
      { id: "t2", role: "tool", toolCallId: "c2", content: "ok" },
      { id: "u2", role: "user", content: "next" },
      { id: "t3", role: "tool", toolCallId: "c3", content: "late" },
    ]);
    expect(out.map((m) => [m.id, m.toolCallId, m.content])).toEqual([
      ["u", undefined, "go"],
      ["a", undefined, ""],
      ["a_orphan_c1", "c1", "(missing tool result — 工具未返回结果或被中断)"],
      ["a_orphan_c3", "c3", "(missing tool result — 工具未返回结果或被中断)"],
      ["t2", "c2", "ok"],
      ["u2", undefined, "next"],
      ["t3", "c3", "late"],
    ]);
  });

  it("strips argument keys beginning with an underscore, leaving other calls as they are", () => {
    const input: ChatMessage[] = [
      {
        id: "a",
        role: "assistant",
        content: "x",
        toolCalls: [
          { id: "c1", name: "t", argumentsJson: '{"path":"a","_note":1,"_x":{}}' },
          { id: "c2", name: "t", argumentsJson: '{ "path" : "b" }' },
          { id: "c3", name: "t", argumentsJson: '{"cut' },
          { id: "c4", name: "t", argumentsJson: '["_a"]' },
        ],
      },
      { id: "t1", role: "tool", toolCallId: "c1", content: "" },
      { id: "t2", role: "tool", toolCallId: "c2", content: "" },
      { id: "t3", role: "tool", toolCallId: "c3", content: "" },
      { id: "t4", role: "tool", toolCallId: "c4", content: "" },
    ];
    const out = normalizeMessages(input);
    expect(out[0]!.toolCalls!.map((c) => c.argumentsJson)).toEqual(['{"path":"a"}', '{ "path" : "b" }', '{"cut', '["_a"]']);
    expect(input[0]!.toolCalls![0]!.argumentsJson).toBe('{"path":"a","_note":1,"_x":{}}');
  });
});

describe("error kinds", () => {
  it.each([
    ["context_length_exceeded", "", true],
    ["CONTEXT_TOO_LONG", "", true],
    ["prompt_too_long", "", true],
    ["invalid_request_error", "Too long input", true],
    ["invalid_request_error", "bad schema", false],
    ["bad_request", "HTTP 400: This model's maximum context length is 128000 tokens", true],
    ["overloaded", "上下文超出限制", true],
    ["x", "token 数超限", true],
    ["x", "Prompt is too long", true],
    ["x", "too many tokens", true],
    ["network_error", "token expired", false],
    ["length", "", false],
  ])("context too long: %s / %s → %s", (code, message, expected) => {
    expect(isContextTooLong(code, message)).toBe(expected);
  });

  it.each([
    ["length", "", true],
    ["max_tokens", "anything", true],
    ["MAX_OUTPUT_TOKENS_EXCEEDED", "", true],
    ["output_tokens_limit", "", true],
    ["max_tokens_context", "", false],
    ["output_tokens_prompt_too_long", "", false],
    ["bad_request", "max_tokens is too large", true],
    ["x", "Max output token reached", true],
    ["x", "completion length exceeded", true],
    ["x", "输出 token 超限", true],
    ["x", "输出长度超限", true],
    ["x", "output 超长", true],
    ["x", "output token limit reached", true],
    ["x", "output token count", false],
    ["x", "max_tokens exceeds the context window", false],
    ["x", "prompt is too long for max_tokens", false],
    ["overloaded", "服务繁忙", false],
  ])("output limit: %s / %s → %s", (code, message, expected) => {
    expect(isOutputLimitHit(code, message)).toBe(expected);
  });
});
