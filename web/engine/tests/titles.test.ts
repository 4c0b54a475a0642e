import { describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../messages";
import type { StreamChunk } from "../stream_types";
import { TitleGenerator, titleConversationText } from "../titles";
import { scriptedProvider } from "./helpers";

const turn: ChatMessage[] = [
  { id: "u", role: "user", content: "帮我写一个数据清洗脚本" },
  { id: "a", role: "assistant", content: "好的", toolCalls: [{ id: "c", name: "bash", argumentsJson: "{}" }] },
  { id: "t", role: "tool", toolCallId: "c", content: "工具输出" },
  { id: "s", role: "system", content: "摘要" },
];

async function titleFor(chunks: StreamChunk[]) {
  const scripted = scriptedProvider([chunks]);
  const generator = new TitleGenerator({ aiProvider: scripted.provider, model: "test-small" });
  return { title: await generator.generate(turn), requests: scripted.requests };
}

describe("TitleGenerator", () => {
  it.each([
    { name: "plain JSON", answer: '{"title": "数据清洗脚本"}', title: "数据清洗脚本" },
    { name: "a JSON fence", answer: '```json\n{"title": " 数据清洗脚本 "}\n```', title: "数据清洗脚本" },
    { name: "text around the object", answer: '标题如下 {"title":"年终总结 PPT"} 完毕', title: "年终总结 PPT" },
    { name: "no braces", answer: "数据清洗脚本", title: null },
    { name: '"{" only after the last "}"', answer: '} "title": "x" {', title: null },
    { name: "no JSON between the braces", answer: "{title: 数据清洗}", title: null },
    { name: "a non-text title", answer: '{"title": 42}', title: null },
    { name: "an array", answer: '[{"title": "数据清洗脚本"}]', title: "数据清洗脚本" },
    { name: "31 characters", answer: JSON.stringify({ title: "题".repeat(31) }), title: `${"题".repeat(30)}…` },
    { name: "30 characters", answer: JSON.stringify({ title: "题".repeat(30) }), title: "题".repeat(30) },
    { name: "one character", answer: '{"title": "题"}', title: null },
    { name: "two characters", answer: '{"title": "标题"}', title: "标题" },
  ])("reads $name", async ({ answer, title }) => {
    const half = Math.floor(answer.length / 2);
    const { title: got } = await titleFor([
      { kind: "text", text: answer.slice(0, half) },
      { kind: "error", code: "overloaded", message: "忽略" },
      { kind: "text", text: answer.slice(half) },
      { kind: "stop", reason: "stop" },
    ]);
    expect(got).toBe(title);
  });

  it("sends one user message with the conversation at temperature 0.3 and nothing else", async () => {
    const { requests } = await titleFor([{ kind: "text", text: '{"title":"数据清洗脚本"}' }]);
    expect(requests).toHaveLength(1);
    const request = requests[0]!;
    expect(Object.keys(request).sort()).toEqual(["messages", "modelId", "temperature"]);
    expect(request).toMatchObject({ modelId: "test-small", temperature: 0.3 });
    expect(request.messages).toHaveLength(1);
    expect(request.messages[0]).toMatchObject({ id: "title_gen_user", role: "user" });
    const prompt = request.messages[0]!.content as string;
    expect(prompt).toContain("──── 对话内容 ────\n用户:帮我写一个数据清洗脚本\n\nAI:好的\n\n──── 对话结束 ────");
    expect(prompt.endsWith("只输出一行 JSON:")).toBe(true);
    expect(prompt).toContain('{"title": "..."}');
  });

  it("writes a one-greeting turn as one line and keeps only the last 1500 characters", () => {
    expect(titleConversationText([{ id: "u", role: "user", content: "你好" }, { id: "a", role: "assistant", content: "  " }])).toBe("用户:你好\n");
    const long: ChatMessage[] = [
      { id: "u", role: "user", content: "开头".repeat(500) },
      { id: "a", role: "assistant", content: [{ type: "text", text: "结尾".repeat(500) }] },
    ];
    const text = titleConversationText(long);
    expect(text).toHaveLength(1500);
    expect(text.endsWith(`AI:${"结尾".repeat(500)}\n`)).toBe(true);
  });

  it("asks nothing for a blank conversation, and logs a thrown error", async () => {
    const blank = scriptedProvider([]);
    expect(await new TitleGenerator({ aiProvider: blank.provider }).generate([{ id: "u", role: "user", content: " " }])).toBeNull();
    expect(blank.requests).toHaveLength(0);

    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const failing = new TitleGenerator({
      aiProvider: {
        stream: () => {
          throw new Error("网络异常");
        },
      },
    });
    expect(failing.model).toBe("deepseek-v4-flash");
    expect(await failing.generate(turn)).toBeNull();
    expect(warn).toHaveBeenCalledWith("[TitleGenerator] 生成失败:", expect.objectContaining({ message: "网络异常" }));
  });
});
