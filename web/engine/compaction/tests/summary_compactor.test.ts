import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../../messages";
import type { StreamChunk } from "../../stream_types";
import { scriptedProvider } from "../../tests/helpers";
import { SUMMARY_INSTRUCTIONS, SummaryCompactor, summaryTranscript } from "../summary_compactor";

const SUMMARY = "## 主题\n用户想整理季度数据并生成报告。";

function messages(count: number, roleAt: (i: number) => ChatMessage["role"] = (i) => (i % 2 === 0 ? "user" : "assistant")) {
  return Array.from({ length: count }, (_, i): ChatMessage => ({ id: `m${i + 1}`, role: roleAt(i), content: `消息 ${i + 1}` }));
}

function compactorAnswering(chunks: StreamChunk[] | ((n: number) => AsyncIterable<StreamChunk>)) {
  const scripted = scriptedProvider(typeof chunks === "function" ? (_r, n) => chunks(n) : [chunks]);
  return { compactor: new SummaryCompactor({ aiProvider: scripted.provider }), requests: scripted.requests };
}

describe("SummaryCompactor", () => {
  it.each([
    { name: "11 messages fail without a request", count: 11, tools: [] as number[], cut: null, error: "消息数太少（≤ KEEP_RECENT），无需 summary" },
    { name: "12 messages summarize the first 2", count: 12, tools: [], cut: 2, error: null },
    { name: "a tool message at the cut moves it on", count: 12, tools: [3, 4], cut: 4, error: null },
    { name: "only tool messages after the cut fail", count: 12, tools: [3, 4, 5, 6, 7, 8, 9, 10, 11, 12], cut: null, error: "找不到合适的切分点（最近段全是 tool）" },
  ])("$name", async ({ count, tools, cut, error }) => {
    const history = messages(count, (i) => (tools.includes(i + 1) ? "tool" : i % 2 === 0 ? "user" : "assistant"));
    const { compactor, requests } = compactorAnswering([{ kind: "text", text: SUMMARY }, { kind: "stop", reason: "stop" }]);
    const result = await compactor.summarize({ messages: history });
    if (cut === null) {
      expect(result).toEqual({ success: false, error });
      expect(requests).toHaveLength(0);
      return;
    }
    expect(result).toMatchObject({ success: true, replacedCount: cut, summaryChars: SUMMARY.length });
    expect(result.messages!.slice(1)).toEqual(history.slice(cut));
    expect(result.messages![0]).toMatchObject({
      role: "system",
      content: `## 历史对话摘要（自动压缩，原 ${cut} 条消息）\n\n${SUMMARY}`,
    });
    expect(result.messages![0]!.id).toMatch(/^msg_\d+_[0-9a-f]{4}$/);
  });

  it("sends the instructions and the transcript alone, on the summary model", async () => {
    const history = messages(12);
    history[0] = { id: "m1", role: "user", content: "长".repeat(2001) };
    history[1] = {
      id: "m2",
      role: "assistant",
      content: "",
      toolCalls: [
        { id: "c1", name: "read_file", argumentsJson: "{}" },
        { id: "c2", name: "grep_files", argumentsJson: "{}" },
      ],
    };
    const { compactor, requests } = compactorAnswering([{ kind: "text", text: SUMMARY }]);
    await compactor.summarize({ messages: history });
    expect(requests).toHaveLength(1);
    const request = requests[0]!;
    expect(request).toEqual({
      modelId: "deepseek-v4-flash",
      systemPromptSections: [SUMMARY_INSTRUCTIONS],
      messages: [expect.objectContaining({ role: "user" })],
    });
    expect(request.messages[0]!.content).toBe(
      [
        "请按上面给的格式总结以下对话历史：",
        "",
        "### [1] user",
        `${"长".repeat(2000)}\n[…内容已截断]`,
        "",
        "### [2] assistant",
        "- 调用工具 `read_file`",
        "- 调用工具 `grep_files`",
        "",
      ].join("\n"),
    );
    for (const heading of ["## 主题", "## 关键决策", "## 已完成", "## 待办 / 阻塞", "## 重要事实 / 数据"]) {
      expect(SUMMARY_INSTRUCTIONS).toContain(heading);
    }
  });

  it("writes a transcript line for exactly 2000 characters uncut", () => {
    expect(summaryTranscript([{ id: "a", role: "tool", content: "字".repeat(2000) }])).toBe(`### [1] tool\n${"字".repeat(2000)}\n`);
  });

  it("stops reading once the summary passes 3000 characters", async () => {
    let pulled = 0;
    const { compactor } = compactorAnswering(() =>
      (async function* () {
        for (let i = 0; i < 10; i++) {
          pulled += 1;
          yield { kind: "text" as const, text: "要".repeat(1000) };
        }
      })(),
    );
    const result = await compactor.summarize({ messages: messages(12) });
    expect(pulled).toBe(4);
    expect(result.summaryChars).toBe(4000);
  });

  it.each([
    { name: "an error chunk", chunks: [{ kind: "text", text: SUMMARY }, { kind: "error", code: "overloaded", message: "服务繁忙" }], error: "summary 模型报错: 服务繁忙" },
    { name: "fewer than 20 characters after trimming", chunks: [{ kind: "text", text: "   十九个字十九个字十九个字十九个字十九   " }], error: "summary 输出过短，可能模型异常" },
    { name: "text after the stop chunk is not read", chunks: [{ kind: "text", text: "短" }, { kind: "stop", reason: "stop" }, { kind: "text", text: SUMMARY }], error: "summary 输出过短，可能模型异常" },
  ] as { name: string; chunks: StreamChunk[]; error: string }[])("fails on $name", async ({ chunks, error }) => {
    const { compactor } = compactorAnswering(chunks);
    expect(await compactor.summarize({ messages: messages(12) })).toEqual({ success: false, error });
  });

  it("fails with the text of a thrown error", async () => {
    const compactor = new SummaryCompactor({
      aiProvider: {
        stream: () =>
          (async function* (): AsyncGenerator<StreamChunk> {
            yield* [];
            throw new Error("连接断开");
          })(),
      },
    });
    expect(await compactor.summarize({ messages: messages(12) })).toEqual({ success: false, error: "连接断开" });
  });
});
