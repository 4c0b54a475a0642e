// Whole turns of the engine against the real stand-in backend, through the real
// host: the backend client sends over the host's HTTP service, the backend plays
// scripted model streams.
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { z } from "zod";
import { ApiClient, type TokenStorage } from "../../shell/api/client";
import { addScripts, requests, resetBackend, type ScriptStep, setQuotaExhausted, signIn, holdBackendAlone } from "../../test/backend_control";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import type { SummaryCompactor } from "../compaction_types";
import { createConversation } from "../conversation";
import { QueryEngine, type SubmitMessageOptions } from "../engine";
import type { EngineEvent } from "../engine_events";
import type { ChatMessage } from "../messages";
import { HttpAiProvider, type HttpAiProviderOptions } from "../provider";
import { makeBackendTransport } from "../transport";
import type { Tool } from "../tool";
import { sleep, testTool } from "./helpers";

await holdBackendAlone();

const STREAM = "/api/aiproxy/stream";
const enabled = integrationHosts() !== null;

let client: ApiClient;

function memoryStorage(tokens: { accessToken: string; refreshToken: string }): TokenStorage {
  let access = tokens.accessToken;
  let refresh = tokens.refreshToken;
  return {
    getAccessToken: () => access,
    getRefreshToken: () => refresh,
    setAccessToken: (t) => {
      access = t;
    },
    setRefreshToken: (t) => {
      refresh = t;
    },
  };
}

const script = (...steps: ScriptStep[]) => ({ path: STREAM, steps });

async function turn(
  tools: Tool[],
  extra: Partial<SubmitMessageOptions> & { provider?: Partial<HttpAiProviderOptions>; compactor?: SummaryCompactor } = {},
) {
  const { provider: providerOptions, compactor, ...submit } = extra;
  const aiProvider = new HttpAiProvider({ transport: makeBackendTransport(client), retryBaseDelay: 50, ...providerOptions });
  const engine = new QueryEngine({ aiProvider, promptComposer: { compose: () => ["测试系统段"] }, tools, ...(compactor ? { compactor } : {}) });
  const persisted: ChatMessage[] = [];
  const events: EngineEvent[] = [];
  const conversation = createConversation({ id: "conv_1_itest1" });
  for await (const event of engine.submitMessage({
    userMessage: "请读取 a.txt",
    conversation,
    promptContext: { userId: "u" },
    modelId: "test-small",
    onMessagePersist: (m) => void persisted.push(m),
    ...submit,
  })) {
    events.push(event);
  }
  return { events, persisted, conversation, stop: (events.at(-1) as { stopReason?: string }).stopReason };
}

const readFile = () =>
  testTool("read_file", {
    inputSchema: z.strictObject({ path: z.string() }),
    isConcurrencySafe: true,
    run: (input) => [{ type: "final", content: `内容 of ${String(input.path)}`, isError: false }],
  });

describe.skipIf(!enabled)(`engine turns against the stand-in backend${skipReason()}`, () => {
  beforeAll(async () => {
    requireHosts();
    const tokens = await signIn("13800138001");
    client = new ApiClient({
      storage: memoryStorage(tokens),
      onForceLogout: () => {},
      baseUrl: requireHosts().backendOrigin,
    });
  });

  beforeEach(async () => {
    await resetBackend();
  });

  it("runs reasoning, text and a tool call split over fragments to a final answer", async () => {
    await addScripts([
      script(
        { reasoning: "先看" },
        { reasoning: "文件" },
        { text: "我来读取" },
        // "✅" (e2 9c 85) split between two writes
        { rawBase64: Buffer.concat([Buffer.from('event: text\ndata: {"text":"文件。'), Buffer.from([0xe2])]).toString("base64") },
        { rawBase64: Buffer.concat([Buffer.from([0x9c, 0x85]), Buffer.from('"}\r\n\r\n')]).toString("base64") },
        { tool_call: { id: "call_a", argumentsPartial: '{"pa' } },
        { tool_call: { id: "call_a", name: "read_file", argumentsPartial: 'th":"a.txt"}' } },
        { usage: { inputTokens: 1200, outputTokens: 35, cacheReadTokens: 800 } },
        { stop: "tool_calls" },
      ),
      script({ text: "读完了" }, { usage: { inputTokens: 1300, outputTokens: 5 } }, { stop: "stop" }),
    ]);
    const tool = readFile();
    const { events, persisted, conversation, stop } = await turn([tool.tool]);
    expect(stop).toBe("stop");
    const texts = events.filter((e) => e.type === "text_delta").map((e) => (e as { text: string }).text);
    expect(texts.join("")).toBe("我来读取文件。✅读完了");
    expect(events.filter((e) => e.type === "content_block_start").map((e) => (e as { index: number }).index)).toEqual([0, 1, 3]);
    expect(events).toContainEqual({ type: "tool_use_input_done", index: 2, input: { path: "a.txt" } });
    expect(tool.calls[0]!.input).toEqual({ path: "a.txt" });
    expect(persisted.map((m) => m.role)).toEqual(["assistant", "tool", "assistant"]);
    expect(persisted[0]).toMatchObject({ reasoningContent: "先看文件", toolCalls: [{ id: "call_a", name: "read_file", argumentsJson: '{"path":"a.txt"}' }] });
    expect(conversation.totalInputTokens).toBe(2500);
    expect(conversation.totalCacheReadTokens).toBe(800);

    const log = await requests(STREAM);
    expect(log).toHaveLength(2);
    const body = log[1]!.body as { messages: Record<string, unknown>[]; tools: { name: string; parametersJsonSchema: string }[] };
    expect(body.messages).toEqual([
      { role: "user", content: "请读取 a.txt" },
      { role: "assistant", content: "我来读取文件。✅", reasoningContent: "先看文件", toolCalls: [{ id: "call_a", name: "read_file", argumentsJson: '{"path":"a.txt"}' }] },
      { role: "tool", toolCallId: "call_a", content: "内容 of a.txt" },
    ]);
    expect(JSON.parse(body.tools[0]!.parametersJsonSchema)).toMatchObject({ type: "object", required: ["path"], additionalProperties: false });
    expect(log[0]!.headers.accept).toBe("text/event-stream");
    expect(log[0]!.headers.authorization).toMatch(/^Bearer /);
  });

  it("runs concurrency-safe calls in parallel, then the others; answers an unknown tool and invalid JSON", async () => {
    const order: string[] = [];
    const slow = (name: string, ms: number) =>
      testTool(name, {
        isConcurrencySafe: true,
        run: async () => {
          order.push(`start ${name}`);
          await sleep(ms);
          order.push(`end ${name}`);
          return [{ type: "final", content: name, isError: false }];
        },
      }).tool;
    const write = testTool("write_file", {
      inputSchema: z.strictObject({ path: z.string() }),
      run: async () => {
        order.push("write");
        return [{ type: "final", content: "written", isError: false }];
      },
    });
    await addScripts([
      script(
        { tool_call: { id: "w", name: "write_file", argumentsPartial: '{"path":"x"}' } },
        { tool_call: { id: "s1", name: "search_a", argumentsPartial: "{}" } },
        { tool_call: { id: "s2", name: "search_b", argumentsPartial: "{}" } },
        { tool_call: { id: "u", name: "no_such_tool", argumentsPartial: "{}" } },
        { tool_call: { id: "bad", name: "write_file", argumentsPartial: '{"path": "y' } },
        { stop: "tool_calls" },
      ),
      script({ text: "好了" }, { stop: "stop" }),
    ]);
    const { events, stop } = await turn([write.tool, slow("search_a", 150), slow("search_b", 30)]);
    expect(stop).toBe("stop");
    expect(order.slice(0, 2).sort()).toEqual(["start search_a", "start search_b"]);
    expect(order.slice(2)).toEqual(["end search_b", "end search_a", "write"]);
    const results = Object.fromEntries(
      events.filter((e) => e.type === "tool_result_done").map((e) => [(e as { toolUseId: string }).toolUseId, e]),
    ) as Record<string, { result: string; isError: boolean }>;
    expect(results.u).toMatchObject({ result: "未注册该工具,无法执行", isError: true });
    expect(results.bad!.result).toMatch(/^InputValidationError: invalid JSON — /);
    expect(results.w).toMatchObject({ result: "written", isError: false });
    const second = (await requests(STREAM))[1]!.body as { messages: { role: string; toolCallId?: string }[] };
    expect(second.messages.filter((m) => m.role === "tool").map((m) => m.toolCallId)).toEqual(["s2", "s1", "w", "u", "bad"]);
  });

  it("retries when nothing was delivered and not once something was", async () => {
    await addScripts([{ path: STREAM, times: 2, steps: [{ status: 503, body: "upstream busy" }] }, script({ text: "终于" }, { stop: "stop" })]);
    const first = await turn([]);
    expect(first.events.filter((e) => e.type === "retry_notice")).toEqual([
      { type: "retry_notice", attempt: 2, maxAttempts: 3, reason: "模型服务出错(HTTP 503),请稍后重试。详情:upstream busy" },
      { type: "retry_notice", attempt: 3, maxAttempts: 3, reason: "模型服务出错(HTTP 503),请稍后重试。详情:upstream busy" },
    ]);
    expect(first.stop).toBe("stop");
    expect(await requests(STREAM)).toHaveLength(3);

    await resetBackend();
    await addScripts([script({ text: "一半" }, { sleep: 50 }, { destroy: true }), script({ text: "never" })]);
    const second = await turn([]);
    expect(second.events.filter((e) => e.type === "retry_notice")).toEqual([]);
    const error = second.events.find((e) => e.type === "stream_error") as { code: string; message: string };
    expect(error.code).toBe("network_error");
    expect(error.message).toMatch(/^与模型服务的连接中途断开,请检查网络后重试。详情:\S/);
    expect(error.message).not.toContain("(重试");
    expect(second.stop).toBe("error");
    expect(await requests(STREAM)).toHaveLength(1);
  });

  it("ends three failed attempts with the suffixed error", async () => {
    await addScripts({ path: STREAM, times: 3, steps: [{ status: 502, body: "bad gateway" }] });
    const { events } = await turn([]);
    expect(events.find((e) => e.type === "stream_error")).toEqual({
      type: "stream_error",
      code: "network_error",
      message: "模型服务出错(HTTP 502),请稍后重试。详情:bad gateway(重试 3/3 次)",
    });
  });

  it.each([
    [429, "bad_request", "模型服务拒绝了这次请求(HTTP 429),请检查所选模型和对话内容后再试。详情:slow down"],
    [400, "bad_request", "模型服务拒绝了这次请求(HTTP 400),请检查所选模型和对话内容后再试。详情:slow down"],
  ])("does not retry a %i on the stream", async (status, code, message) => {
    await addScripts({ path: STREAM, times: 3, steps: [{ status, body: "slow down" }] });
    const { events } = await turn([]);
    expect(events.find((e) => e.type === "stream_error")).toEqual({ type: "stream_error", code, message });
    expect(await requests(STREAM)).toHaveLength(1);
  });

  it("reports an exhausted quota without a retry", async () => {
    await setQuotaExhausted(true);
    try {
      const { events } = await turn([]);
      expect(events.find((e) => e.type === "stream_error")).toEqual({
        type: "stream_error",
        code: "quota_exhausted",
        message: "算力 token 已用完,请购买 Token 包或等窗口重置",
      });
      expect(await requests(STREAM)).toHaveLength(1);
    } finally {
      await setQuotaExhausted(false);
    }
  });

  it("gives a stall notice, gives up a silent attempt and retries it (limits lowered)", async () => {
    await addScripts([script({ head: {} }, { hang: true }), script({ sleep: 500 }, { text: "慢" }, { stop: "stop" })]);
    const { events, stop } = await turn([], { provider: { stallWarnAfter: 250, stallTimeoutAfter: 1000 } });
    expect(events.filter((e) => ["stream_stalled", "retry_notice"].includes(e.type))).toEqual([
      { type: "stream_stalled", elapsedSeconds: 0.25 },
      { type: "retry_notice", attempt: 2, maxAttempts: 3, reason: "SSE 流停滞超过 1s" },
      { type: "stream_stalled", elapsedSeconds: 0.25 },
    ]);
    expect(stop).toBe("stop");
    const log = await requests(STREAM);
    expect(log).toHaveLength(2);
    expect(log[0]!.disconnected).toBe(true);
  });

  it("re-sends a step cut by the output limit with maxOutputTokens 65536", async () => {
    await addScripts([
      { path: STREAM, match: { hasMaxOutputTokens: false }, steps: [{ text: "太长" }, { error: { code: "max_output_tokens", message: "output limit" } }] },
      { path: STREAM, match: { hasMaxOutputTokens: true }, steps: [{ text: "完整回答" }, { stop: "stop" }] },
    ]);
    const { events, persisted } = await turn([]);
    expect(events).toContainEqual({ type: "max_tokens_extended", newMaxTokens: 65536, reason: "output limit" });
    expect(persisted.map((m) => m.content)).toEqual(["完整回答"]);
    const log = await requests(STREAM);
    expect(log.map((r) => (r.body as { maxOutputTokens?: number }).maxOutputTokens)).toEqual([undefined, 65536]);
  });

  it("continues an answer cut by the length stop", async () => {
    await addScripts([
      script({ text: "第一段" }, { usage: { inputTokens: 100, outputTokens: 10 } }, { stop: "length" }),
      script({ text: "第二段" }, { stop: "stop" }),
    ]);
    const { events, stop } = await turn([]);
    expect(stop).toBe("stop");
    expect(events).toContainEqual({ type: "max_tokens_extended", newMaxTokens: 0, reason: "自动续写 1/3（上轮被 token 上限截断）" });
    const last = ((await requests(STREAM))[1]!.body as { messages: { role: string; content: string }[] }).messages.at(-1);
    expect(last).toEqual({
      role: "user",
      content: "（系统：上一轮输出被 token 上限截断，请直接继续未完成的部分，不要重复已说过的内容。剩余 2 次自动续写。）",
    });
  });

  it("hands a context-too-long reply to the compactor and re-sends with its history", async () => {
    await addScripts([
      { path: STREAM, steps: [{ status: 400, body: "This model's maximum context length is 10000 tokens" }] },
      script({ text: "压缩后回答" }, { stop: "stop" }),
    ]);
    const seen: number[] = [];
    const compactor: SummaryCompactor = {
      async summarize({ messages }) {
        seen.push(messages.length);
        return {
          success: true,
          messages: [{ id: "msg_1_0000", role: "system", content: "## 历史对话摘要（自动压缩，原 1 条消息）\n\n摘要" }, ...messages],
          replacedCount: 1,
          summaryChars: 2,
        };
      },
    };
    const { events, stop } = await turn([], { compactor });
    expect(seen).toEqual([1]);
    expect(events.filter((e) => e.type === "compaction_completed")).toHaveLength(1);
    expect(stop).toBe("stop");
    const second = (await requests(STREAM))[1]!.body as { messages: { role: string }[] };
    expect(second.messages.map((m) => m.role)).toEqual(["system", "user"]);
  });

  it("stops when the user aborts mid-stream: cancelled with the answer so far kept, the connection dropped, no further request", async () => {
    await addScripts(script({ text: "写到一半" }, { hang: true }));
    const controller = new AbortController();
    const aiProvider = new HttpAiProvider({ transport: makeBackendTransport(client) });
    const engine = new QueryEngine({ aiProvider, promptComposer: { compose: () => ["s"] } });
    const events: EngineEvent[] = [];
    const persisted: unknown[] = [];
    for await (const e of engine.submitMessage({
      userMessage: "hi",
      conversation: createConversation({ id: "conv_abort" }),
      promptContext: { userId: "u" },
      modelId: "test-small",
      signal: controller.signal,
      onMessagePersist: (m) => void persisted.push(m),
    })) {
      events.push(e);
      if (e.type === "text_delta") controller.abort();
    }
    expect(events.map((e) => e.type)).not.toContain("stream_error");
    expect(events.at(-1)).toEqual({ type: "message_stop", stopReason: "cancelled" });
    expect(persisted).toEqual([expect.objectContaining({ role: "assistant", content: "写到一半", interrupted: true })]);
    // The backend sees the client leave once the aborted stream's connection closes.
    await vi.waitFor(async () => expect((await requests(STREAM))[0]?.disconnected).toBe(true), { timeout: 20_000, interval: 50 });
    expect(await requests(STREAM)).toHaveLength(1);
  });
});
