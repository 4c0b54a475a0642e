import { describe, expect, it } from "vitest";
import type { SummaryCompactor, SummaryResult } from "../../compaction_types";
import { createConversation, type Conversation } from "../../conversation";
import type { CompactionEvent } from "../../engine_events";
import type { ChatMessage } from "../../messages";
import { collect } from "../../tests/helpers";
import { foldMarker, maybeCompact } from "../maybe_compact";

const WINDOW = 10_000;

function toolMessage(i: number, content: ChatMessage["content"]): ChatMessage {
  return { id: `t${i}`, role: "tool", toolCallId: `c${i}`, content };
}

/** A user message, then an assistant call and its result per output. */
function history(outputs: ChatMessage["content"][]): ChatMessage[] {
  const out: ChatMessage[] = [{ id: "u", role: "user", content: "开始" }];
  outputs.forEach((content, i) => {
    out.push({ id: `a${i}`, role: "assistant", content: "", toolCalls: [{ id: `c${i}`, name: "read_file", argumentsJson: "{}" }] });
    out.push(toolMessage(i, content));
  });
  return out;
}

function compactor(result: SummaryResult) {
  const seen: ChatMessage[][] = [];
  const c: SummaryCompactor = {
    summarize: async ({ messages }) => {
      seen.push(messages);
      return result;
    },
  };
  return { c, seen };
}

const summaryHead: ChatMessage = { id: "s", role: "system", content: "## 历史对话摘要（自动压缩，原 3 条消息）\n\n摘要" };

async function check(conversation: Conversation, c: SummaryCompactor): Promise<CompactionEvent[]> {
  return collect(
    maybeCompact(conversation, WINDOW, { compactor: c, snipThresholdFraction: 0.8, summaryThresholdFraction: 0.92, maxCompactionFailures: 3 }),
  );
}

describe("maybeCompact", () => {
  const big = "x".repeat(10_000);
  const blocks: ChatMessage["content"] = [{ type: "text", text: "y".repeat(5000) }];

  it.each([
    {
      name: "85 % with six large outputs folds the first two and stops",
      input: 8500,
      outputs: [big, big, big, big, big, big],
      failures: 0,
      folded: [0, 1],
      summarized: false,
      notes: ["清理了 2 条早期工具输出,估计释放 5000 tokens"],
    },
    {
      name: "85 % with nothing to fold (short, already folded, blocks, recent) summarizes",
      input: 8500,
      outputs: ["短", foldMarker(9000), blocks, big, big, big, big],
      failures: 0,
      folded: [] as number[],
      summarized: true,
      notes: ["把 3 条早期消息压缩成 2 字总结"],
    },
    {
      name: "95 % snips and then summarizes",
      input: 9500,
      outputs: [big, big, big, big, big],
      failures: 0,
      folded: [0],
      summarized: true,
      notes: ["清理了 1 条早期工具输出,估计释放 2500 tokens", "把 3 条早期消息压缩成 2 字总结"],
    },
    {
      name: "three failures stop the summary with the note",
      input: 9500,
      outputs: [big],
      failures: 3,
      folded: [] as number[],
      summarized: false,
      notes: ['已连续失败 3 次,停止自动压缩;可手动点顶栏"压缩"按钮,或新建对话'],
    },
    { name: "below 80 % nothing happens", input: 7999, outputs: [big, big, big, big, big], failures: 0, folded: [] as number[], summarized: false, notes: [] as string[] },
    { name: "no usage yet nothing happens", input: 0, outputs: [big, big, big, big, big], failures: 0, folded: [] as number[], summarized: false, notes: [] as string[] },
  ])("$name", async ({ input, outputs, failures, folded, summarized, notes }) => {
    const original = history(outputs);
    const conversation = createConversation({ id: "c", messages: original });
    conversation.lastTurnInputTokens = input;
    conversation.compactionFailureCount = failures;
    const { c, seen } = compactor({ success: true, messages: [summaryHead], replacedCount: 3, summaryChars: 2 });
    const events = await check(conversation, c);

    expect(events.filter((e) => e.type === "compaction_completed").map((e) => e.note)).toEqual(notes);
    expect(seen.length > 0).toBe(summarized);
    const snipped = seen[0] ?? conversation.messages;
    const tools = snipped.filter((m) => m.role === "tool");
    tools.forEach((m, i) => {
      if (folded.includes(i)) expect(m.content).toBe(foldMarker(10_000));
      else expect(m.content).toEqual(outputs[i]);
    });
    if (summarized) expect(conversation.messages).toEqual([summaryHead]);
    // The stored history objects are never changed in place.
    expect(original.filter((m) => m.role === "tool").map((m) => m.content)).toEqual(outputs);
  });

  it("reports the snip with its counts and freed characters", async () => {
    const conversation = createConversation({ id: "c", messages: history(["x".repeat(600), "s", "x", "x", "x", "x"]) });
    conversation.lastTurnInputTokens = 8000;
    const events = await check(conversation, compactor({ success: false }).c);
    expect(events.slice(0, 2)).toEqual([
      { type: "compaction_started", strategy: "snip", beforeMessages: 13 },
      {
        type: "compaction_completed",
        strategy: "snip",
        beforeMessages: 13,
        afterMessages: 13,
        freedChars: 600,
        note: "清理了 1 条早期工具输出,估计释放 150 tokens",
      },
    ]);
  });

  it("counts failed or throwing summaries and resets the count on success", async () => {
    const conversation = createConversation({ id: "c", messages: history(["a"]) });
    conversation.lastTurnInputTokens = 9500;
    let events = await check(conversation, compactor({ success: false, error: "summary 输出过短，可能模型异常" }).c);
    expect(events.at(-1)).toEqual({
      type: "compaction_completed",
      strategy: "summary",
      beforeMessages: 3,
      afterMessages: 3,
      note: "压缩失败(第 1 次):summary 输出过短，可能模型异常",
    });
    const throwing: SummaryCompactor = {
      summarize: () => Promise.reject(new Error("断线")),
    };
    events = await check(conversation, throwing);
    expect(events.at(-1)).toMatchObject({ note: "压缩失败(第 2 次):断线" });
    events = await check(conversation, compactor({ success: false }).c);
    expect(events.at(-1)).toMatchObject({ note: "压缩失败(第 3 次):未知" });
    expect(conversation.compactionFailureCount).toBe(3);

    conversation.compactionFailureCount = 2;
    events = await check(conversation, compactor({ success: true, messages: [summaryHead], replacedCount: 1, summaryChars: 2 }).c);
    expect(events.at(-1)).toMatchObject({ strategy: "summary", beforeMessages: 3, afterMessages: 1 });
    expect(conversation.compactionFailureCount).toBe(0);
  });
});
