// Compaction in whole turns against the stand-in backend through the real host:
// the window comes from the backend's model catalog ("test-small", 10 000 tokens),
// the summary and the title are real requests of their own kinds.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { z } from "zod";
import { ApiClient } from "../../../shell/api/client";
import { ModelCatalogClient } from "../../../shell/models/catalog";
import { addScripts, requests, resetBackend, type ScriptStep, signIn, holdBackendAlone } from "../../../test/backend_control";
import { integrationHosts, requireHosts, skipReason } from "../../../test/hosts";
import { createConversation, type Conversation } from "../../conversation";
import { QueryEngine } from "../../engine";
import type { EngineEvent } from "../../engine_events";
import type { ChatMessage } from "../../messages";
import { HttpAiProvider } from "../../provider";
import { testTool } from "../../tests/helpers";
import { TitleGenerator } from "../../titles";
import { makeBackendTransport } from "../../transport";
import { foldMarker } from "../maybe_compact";
import { SummaryCompactor } from "../summary_compactor";

await holdBackendAlone();

const STREAM = "/api/aiproxy/stream";
const PHONE = "13800138022";
const SECTION = "压缩测试系统段";
const enabled = integrationHosts() !== null;

let client: ApiClient;
let catalog: ModelCatalogClient;

type Body = { messages: { role: string; content?: string }[]; temperature?: number; systemPromptSections?: string[]; tools?: unknown };

const mainScript = (...steps: ScriptStep[]) => ({ path: STREAM, phone: PHONE, match: { bodyContains: SECTION }, steps });
const calls = (ids: string[], inputTokens: number): ScriptStep[] => [
  ...ids.map((id) => ({ tool_call: { id, name: "read_file", argumentsPartial: `{"path":"${id}.txt"}` } })),
  { usage: { inputTokens, outputTokens: 10 } },
  { stop: "tool_calls" },
];

function provider() {
  return new HttpAiProvider({ transport: makeBackendTransport(client), retryBaseDelay: 50 });
}

async function run(conversation: Conversation) {
  const readFile = testTool("read_file", {
    inputSchema: z.strictObject({ path: z.string() }),
    isConcurrencySafe: true,
    run: (input) => [{ type: "final", content: `${String(input.path)}:${"内容".repeat(500)}`, isError: false }],
  });
  const aiProvider = provider();
  const engine = new QueryEngine({
    aiProvider,
    promptComposer: { compose: () => [SECTION] },
    tools: [readFile.tool],
    compactor: new SummaryCompactor({ aiProvider }),
    modelCatalog: catalog,
  });
  const events: EngineEvent[] = [];
  for await (const event of engine.submitMessage({ userMessage: "整理这些文件", conversation, promptContext: { userId: "u" }, modelId: "test-small" })) {
    events.push(event);
  }
  return events;
}

const compactionEvents = (events: EngineEvent[]) =>
  events.filter((e) => e.type === "compaction_started" || e.type === "compaction_completed");

describe.skipIf(!enabled)(`compaction in turns against the stand-in backend${skipReason()}`, () => {
  beforeAll(async () => {
    requireHosts();
    const tokens = await signIn(PHONE);
    let access = tokens.accessToken;
    let refresh = tokens.refreshToken;
    client = new ApiClient({
      storage: {
        getAccessToken: () => access,
        getRefreshToken: () => refresh,
        setAccessToken: (t) => void (access = t),
        setRefreshToken: (t) => void (refresh = t),
      },
      onForceLogout: () => {},
      baseUrl: requireHosts().backendOrigin,
    });
    catalog = new ModelCatalogClient({ client: () => client });
    await catalog.list();
  });

  beforeEach(async () => {
    await resetBackend();
  });

  it("folds old tool outputs past 80 % and summarizes past 92 %, the next requests carrying both", async () => {
    expect(catalog.getContextWindowCached("test-small")).toBe(10_000);
    await addScripts([
      mainScript(...calls(["c1", "c2", "c3", "c4", "c5", "c6"], 1000)),
      mainScript(...calls(["c7"], 8500)),
      mainScript(...calls(["c8"], 9500)),
      mainScript({ text: "整理完了" }, { usage: { inputTokens: 3000, outputTokens: 5 } }, { stop: "stop" }),
    ]);
    const conversation = createConversation({ id: "conv_compaction_itest" });
    const events = await run(conversation);
    expect(events.at(-1)).toEqual({ type: "message_stop", stopReason: "stop" });

    const log = await requests(STREAM);
    expect(log.map((r) => r.kind)).toEqual(["subagent", "subagent", "subagent", "summary", "subagent"]);
    const bodies = log.map((r) => r.body as Body);

    // Step 3: the first three of the seven results are folded (the last four stay).
    const toolContents = bodies[2]!.messages.filter((m) => m.role === "tool").map((m) => m.content);
    const length = "c1.txt:".length + 1000;
    expect(toolContents.slice(0, 3)).toEqual([foldMarker(length), foldMarker(length), foldMarker(length)]);
    expect(toolContents.slice(3).every((c) => c!.endsWith("内容"))).toBe(true);

    // The summary request: the instructions alone, the transcript of the older part.
    const summary = bodies[3]!;
    expect(summary.tools).toBeUndefined();
    expect(summary.messages).toHaveLength(1);
    expect(summary.messages[0]!.content).toMatch(/^请按上面给的格式总结以下对话历史：\n\n### \[1\] user\n整理这些文件\n/);

    // Step 4 starts from the summary and keeps the recent messages.
    const last = bodies[4]!.messages;
    expect(last[0]!.role).toBe("system");
    expect(last[0]!.content).toMatch(/^## 历史对话摘要（自动压缩，原 8 条消息）\n\n## 主题/);
    expect(last.slice(1).map((m) => m.role)).toEqual(["assistant", "tool", "assistant", "tool"]);

    expect(compactionEvents(events).map((e) => [e.type, e.strategy, "note" in e ? e.note : ""])).toEqual([
      ["compaction_started", "snip", ""],
      ["compaction_completed", "snip", `清理了 3 条早期工具输出,估计释放 ${Math.round((3 * length) / 4)} tokens`],
      ["compaction_started", "snip", ""],
      ["compaction_completed", "snip", `清理了 1 条早期工具输出,估计释放 ${Math.round(length / 4)} tokens`],
      ["compaction_started", "summary", ""],
      ["compaction_completed", "summary", expect.stringMatching(/^把 8 条早期消息压缩成 \d+ 字总结$/)],
    ]);
    expect(conversation.messages[0]!.role).toBe("system");
  });

  it("summarizes at once and retries the step when the backend answers that the context is too long", async () => {
    const history: ChatMessage[] = Array.from({ length: 14 }, (_, i) => ({
      id: `m${i}`,
      role: i % 2 === 0 ? "user" : "assistant",
      content: `早先的第 ${i + 1} 条`,
    }));
    await addScripts([
      mainScript({ error: { code: "context_length_exceeded", message: "maximum context length exceeded" } }),
      mainScript({ text: "重试成功" }, { stop: "stop" }),
    ]);
    const events = await run(createConversation({ id: "conv_reactive_itest", messages: history }));
    expect(events.at(-1)).toEqual({ type: "message_stop", stopReason: "stop" });
    expect(compactionEvents(events)).toEqual([
      { type: "compaction_started", strategy: "summary", beforeMessages: 15 },
      {
        type: "compaction_completed",
        strategy: "summary",
        beforeMessages: 15,
        afterMessages: 11,
        note: "反应式压缩:API 报上下文太长,已总结 5 条早期消息后重试",
      },
    ]);
    const types = events.map((e) => e.type);
    expect(types.indexOf("compaction_completed")).toBeLessThan(types.indexOf("text_delta"));
    const log = await requests(STREAM);
    expect(log.map((r) => r.kind)).toEqual(["subagent", "summary", "subagent"]);
    const retried = (log[2]!.body as Body).messages;
    expect(retried[0]!.content).toMatch(/^## 历史对话摘要（自动压缩，原 5 条消息）/);
    expect(retried.at(-1)).toEqual({ role: "user", content: "整理这些文件" });
  });

  it("asks for a title at temperature 0.3 with one user message and takes the backend's answer", async () => {
    const generator = new TitleGenerator({ aiProvider: provider(), model: "test-small" });
    const title = await generator.generate([
      { id: "u", role: "user", content: "季度销售数据分析" },
      { id: "a", role: "assistant", content: "好的,我来分析。" },
    ]);
    const log = await requests(STREAM);
    expect(log.map((r) => r.kind)).toEqual(["title"]);
    const body = log[0]!.body as Body & { modelId: string };
    expect(body.modelId).toBe("test-small");
    expect(body.temperature).toBe(0.3);
    expect(body.systemPromptSections).toBeUndefined();
    expect(body.messages).toEqual([{ role: "user", content: expect.stringContaining("用户:季度销售数据分析\n\nAI:好的,我来分析。\n") }]);
    expect(title).toBeTruthy();
    expect(title!.length).toBeLessThanOrEqual(30);
  });
});
