import { describe, expect, it } from "vitest";
import { z } from "zod";
import { SSE_MAX_LINE_CHARS, sseLineTooLongText } from "../sse";
import { KeptText, TextPieces } from "../../platform/http";
import { RequestTimeoutError } from "../../shell/api/errors";
import { buildStreamRequestBody, makeBackendTransport, streamRequestPieces, type TransportItem } from "../transport";
import { collect, fakeClient, replyOf } from "./helpers";

const request = { modelId: "m", messages: [{ id: "msg_1_abcd", role: "user" as const, content: "你好" }] };

describe("request body", () => {
  it("sends each message without its id, with content, blocks, reasoning and calls as given", () => {
    const body = buildStreamRequestBody({
      modelId: "deepseek-v4-flash",
      messages: [
        { id: "a", role: "user", content: "" },
        { id: "b", role: "assistant" },
        { id: "c", role: "assistant", content: "x", reasoningContent: "r", toolCalls: [] },
        { id: "d", role: "assistant", content: "", toolCalls: [{ id: "t1", name: "read_file", argumentsJson: '{"path":"a"}' }] },
        { id: "e", role: "tool", toolCallId: "t1", content: [{ type: "image", source: { type: "base64", media_type: "image/png", data: "AAA" } }] },
      ],
    });
    expect(body).toEqual({
      modelId: "deepseek-v4-flash",
      messages: [
        { role: "user", content: "" },
        { role: "assistant" },
        { role: "assistant", content: "x", reasoningContent: "r" },
        { role: "assistant", content: "", toolCalls: [{ id: "t1", name: "read_file", argumentsJson: '{"path":"a"}' }] },
        { role: "tool", toolCallId: "t1", contentBlocks: [{ type: "image", source: { type: "base64", media_type: "image/png", data: "AAA" } }] },
      ],
    });
  });

  it("sends tools with their schema as JSON text, and the optional fields only when given", () => {
    const schema = z.toJSONSchema(z.strictObject({ path: z.string() }));
    const body = buildStreamRequestBody({
      ...request,
      tools: [{ name: "read_file", description: "reads", parametersJsonSchema: schema }],
      systemPromptSections: ["a", "b"],
      systemPrompt: "ignored",
      temperature: 0.3,
      maxOutputTokens: 65536,
      reasoning: { enabled: true, effort: "high" },
    });
    expect(body.tools).toEqual([{ name: "read_file", description: "reads", parametersJsonSchema: JSON.stringify(schema) }]);
    expect(body.systemPromptSections).toEqual(["a", "b"]);
    expect(body).not.toHaveProperty("systemPrompt");
    expect(body).toMatchObject({ temperature: 0.3, maxOutputTokens: 65536, reasoning: { enabled: true, effort: "high", showTrace: true } });
  });

  it.each([
    [{ systemPromptSections: [], systemPrompt: "one" }, { systemPrompt: "one" }],
    [{ systemPromptSections: [], systemPrompt: "" }, {}],
    [{ tools: [] }, {}],
    [{ reasoning: { enabled: false, effort: "off", showTrace: false } }, { reasoning: { enabled: false, effort: "off", showTrace: false } }],
  ])("optional fields %j", (extra, expected) => {
    const body = buildStreamRequestBody({ ...request, ...extra });
    const { modelId: _m, messages: _x, ...rest } = body;
    expect(rest).toEqual(expected);
  });
});

describe("the body as sent", () => {
  const schema = z.toJSONSchema(z.strictObject({ path: z.string() }));
  const none = {};
  // Each turn assembles its definitions anew around the same converted schemas.
  const tools = (description = "reads") => [
    { name: "read_file", description, parametersJsonSchema: schema },
    { name: "当前时间", description: "时间", parametersJsonSchema: none },
  ];

  it("is the JSON of the body, its tools' part a text kept once per tool set", () => {
    const full = { ...request, tools: tools(), systemPromptSections: ["a"], temperature: 0.3 };
    const first = streamRequestPieces(full);
    expect(JSON.parse(first.text())).toEqual(buildStreamRequestBody(full));
    const kept = first.pieces.filter((p) => p instanceof KeptText);
    expect(kept).toHaveLength(1);
    expect(JSON.parse(kept[0]!.text)).toEqual(buildStreamRequestBody(full).tools);

    const next = streamRequestPieces({ ...request, messages: [...request.messages, { id: "b", role: "assistant" as const, content: "答" }], tools: tools() });
    expect(next.pieces.filter((p) => p instanceof KeptText)).toEqual(kept);
    expect(next.pieces.find((p) => p instanceof KeptText)).toBe(kept[0]);
    // Schemas converted anew that read the same are the same text.
    const again = tools().map((t) => ({ ...t, parametersJsonSchema: structuredClone(t.parametersJsonSchema) }));
    expect(streamRequestPieces({ ...request, tools: again }).pieces.find((p) => p instanceof KeptText)).toBe(kept[0]);
    const changed = streamRequestPieces({ ...request, tools: tools("reads a file") }).pieces.find((p) => p instanceof KeptText);
    expect(changed).not.toBe(kept[0]);
    expect(JSON.parse(streamRequestPieces({ ...request, tools: tools("reads a file") }).text()).tools[0].description).toBe("reads a file");
  });

  it("without tools is one piece", () => {
    expect(streamRequestPieces(request).pieces).toEqual([JSON.stringify(buildStreamRequestBody(request))]);
    expect(streamRequestPieces({ ...request, tools: [] }).pieces).toHaveLength(1);
  });
});

describe("backend transport", () => {
  it("posts the body to the stream path with Accept text/event-stream and parses the events", async () => {
    const { reply } = replyOf(200, ['event: text\ndata: {"text":"he', 'llo"}\n\nevent: stop\ndata: {"reason":"stop"}\n\n']);
    const client = fakeClient([reply]);
    const items = await collect(makeBackendTransport(client)({ request, signal: new AbortController().signal }));
    expect(client.sends).toHaveLength(1);
    expect(client.sends[0]!.path).toBe("/api/aiproxy/stream");
    expect(client.sends[0]!.options).toMatchObject({ method: "POST", headers: { Accept: "text/event-stream" } });
    const sent = client.sends[0]!.options!.body;
    expect(sent).toBeInstanceOf(TextPieces);
    expect(JSON.parse((sent as TextPieces).text())).toEqual({ modelId: "m", messages: [{ role: "user", content: "你好" }] });
    expect(items.slice(0, 2)).toEqual([
      { type: "chunk", chunk: { kind: "text", text: "hello" } },
      { type: "chunk", chunk: { kind: "stop", reason: "stop" } },
    ]);
    expect(items[2]).toMatchObject({ type: "done" });
    expect(typeof (items[2] as { elapsedMs: number }).elapsedMs).toBe("number");
  });

  it("uses another path when given one", async () => {
    const client = fakeClient([replyOf(200, []).reply]);
    await collect(makeBackendTransport(client, "/api/other")({ request, signal: new AbortController().signal }));
    expect(client.sends[0]!.path).toBe("/api/other");
  });

  const failures: [string, () => ReturnType<typeof fakeClient>, TransportItem][] = [
    [
      "a send past its time limit",
      () => fakeClient([new RequestTimeoutError()]),
      { type: "transportError", failure: { kind: "timeout" }, message: "Request timeout" },
    ],
    ["a client that throws", () => fakeClient([new Error("网络异常:connection refused")]), { type: "transportError", failure: { kind: "unreachable" }, message: "网络异常:connection refused" }],
    ["a non-2xx reply with a body", () => fakeClient([replyOf(503, ["upstream busy"]).reply]), { type: "transportError", failure: { kind: "status", status: 503 }, message: "upstream busy" }],
    ["a non-2xx reply without a body", () => fakeClient([replyOf(500, null).reply]), { type: "transportError", failure: { kind: "status", status: 500 }, message: "" }],
    [
      "a long error body, whole (cut where it is shown)",
      () => fakeClient([replyOf(400, ["e".repeat(700)]).reply]),
      { type: "transportError", failure: { kind: "status", status: 400 }, message: "e".repeat(700) },
    ],
    [
      "a failure envelope: its message, not the JSON",
      () => fakeClient([replyOf(424, [JSON.stringify({ message: "模型「甲」的服务拒绝了这次请求", data: { errorCode: "X" } })]).reply]),
      { type: "transportError", failure: { kind: "status", status: 424 }, message: "模型「甲」的服务拒绝了这次请求" },
    ],
    [
      "a failure envelope asking for a wait",
      () =>
        fakeClient([
          replyOf(503, [JSON.stringify({ message: "限制了请求频率", data: { errorCode: "UpstreamRateLimited", retryAfterSeconds: 7 } })]).reply,
        ]),
      { type: "transportError", failure: { kind: "status", status: 503 }, message: "限制了请求频率", retryAfterMs: 7000 },
    ],
    ["JSON that is no envelope", () => fakeClient([replyOf(502, ['{"error":"x"}']).reply]), { type: "transportError", failure: { kind: "status", status: 502 }, message: '{"error":"x"}' }],
    ["a 2xx reply with no body stream", () => fakeClient([replyOf(200, null).reply]), { type: "transportError", failure: { kind: "unreadable" }, message: "后端响应没有 body 流(可能不是 SSE)" }],
  ];
  it.each(failures)("reports %s as one transport error", async (_name, make, expected) => {
    const items = await collect(makeBackendTransport(make())({ request, signal: new AbortController().signal }));
    expect(items).toEqual([expected]);
  });

  it("reports a read error after the events already read", async () => {
    const { reply } = replyOf(200, ['event: text\ndata: {"text":"a"}\n\n'], { failAfter: "socket hang up" });
    const items = await collect(makeBackendTransport(fakeClient([reply]))({ request, signal: new AbortController().signal }));
    expect(items).toEqual([
      { type: "chunk", chunk: { kind: "text", text: "a" } },
      { type: "transportError", failure: { kind: "cut" }, message: "socket hang up" },
    ]);
  });

  it("ends a waiting read when the signal aborts, dispatching the pending event", async () => {
    const { reply, wasCancelled } = replyOf(200, ['event: text\ndata: {"text":"a"}\n'], { hangAfter: true });
    const controller = new AbortController();
    const seen: TransportItem[] = [];
    const done = (async () => {
      for await (const item of makeBackendTransport(fakeClient([reply]))({ request, signal: controller.signal })) seen.push(item);
    })();
    await new Promise((r) => setTimeout(r, 20));
    controller.abort();
    await done;
    expect(seen[0]).toEqual({ type: "chunk", chunk: { kind: "text", text: "a" } });
    expect(seen[1]).toMatchObject({ type: "done" });
    expect(wasCancelled()).toBe(true);
  });

  it("ends the attempt at a line that passes 1 MiB without an end, keeping the events before it", async () => {
    // 4 MiB without a line end, and a body that never ends.
    const piece = "x".repeat(64 * 1024);
    const { reply, wasCancelled } = replyOf(200, ['event: text\ndata: {"text":"a"}\n\ndata: ', ...Array<string>(64).fill(piece)], {
      hangAfter: true,
    });
    const items = await collect(makeBackendTransport(fakeClient([reply]))({ request, signal: new AbortController().signal }));
    expect(items).toEqual([
      { type: "chunk", chunk: { kind: "text", text: "a" } },
      { type: "transportError", failure: { kind: "unreadable" }, message: sseLineTooLongText(SSE_MAX_LINE_CHARS) },
    ]);
    expect(sseLineTooLongText(SSE_MAX_LINE_CHARS)).toBe("流式响应的一行超过 1048576 字符仍未结束,已停止读取(后端发来的可能不是正常的 SSE 流)");
    expect(wasCancelled()).toBe(true);
  });

  it("cancels the body when the consumer stops reading", async () => {
    const { reply, wasCancelled } = replyOf(200, ['event: text\ndata: {"text":"a"}\n\n'], { hangAfter: true });
    for await (const item of makeBackendTransport(fakeClient([reply]))({ request, signal: new AbortController().signal })) {
      expect(item.type).toBe("chunk");
      break;
    }
    expect(wasCancelled()).toBe(true);
  });
});
