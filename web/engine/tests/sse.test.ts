import { describe, expect, it } from "vitest";
import { SseParser, cutText, eventToItem, type EventItem, type SseEvent } from "../sse";
import { encoder } from "./helpers";

function parseAll(pieces: Uint8Array[]): EventItem[] {
  const parser = new SseParser();
  const events = pieces.flatMap((p) => parser.push(p));
  events.push(...parser.finish());
  return events.map(eventToItem);
}

// One body with the oddities the backend may send: CRLF, comments, multi-line
// data, an unnamed event, non-JSON data, a lone brace, multi-byte characters,
// a name overridden by a later event line, unknown fields, and a last event
// without its blank line.
const BODY =
  ": keep-alive\n" +
  "event: reasoning\ndata: {\"text\":\"先看文件\",\"signature\":\"sig\"}\n\n" +
  "event: text\r\ndata: {\"text\":\"我来读取 文件。😀\"}\r\n\r\n" +
  "event: tool_call\nid: 7\nretry: 10\ndata: {\"id\":\"call_a\",\n" +
  "data: \"argumentsPartial\":\"{\\\"pa\"}\n\n" +
  "event: tool_call\ndata:{\"id\":\"call_a\",\"name\":\"read_file\",\"argumentsPartial\":\"th\\\":\\\"a.txt\\\"}\"}\n\n" +
  "data: {\"x\":1}\n\n" +
  "event: text\ndata: not json\n\n" +
  "event: text\ndata: {\n\n" +
  "event: first\nevent: mystery\ndata: [1,2]\n\n" +
  "event: usage\ndata: {\"usage\":{\"inputTokens\":\"1200.7\",\"outputTokens\":5}}\n\n" +
  "\n\n" +
  "event: stop\n";

const EXPECTED: EventItem[] = [
  { type: "chunk", chunk: { kind: "reasoning", text: "先看文件", signature: "sig" } },
  { type: "chunk", chunk: { kind: "text", text: "我来读取 文件。😀" } },
  { type: "chunk", chunk: { kind: "tool_call", id: "call_a", name: null, argumentsPartial: '{"pa' } },
  { type: "chunk", chunk: { kind: "tool_call", id: "call_a", name: "read_file", argumentsPartial: 'th":"a.txt"}' } },
  { type: "chunk", chunk: { kind: "__unknown__", originalKind: "", json: { x: 1 } } },
  { type: "raw", line: "event=text data=not json" },
  { type: "raw", line: "event=text data={" },
  { type: "chunk", chunk: { kind: "__unknown__", originalKind: "mystery", json: [1, 2] } },
  { type: "chunk", chunk: { kind: "usage", inputTokens: 1200, outputTokens: 5, cacheReadTokens: null } },
  { type: "chunk", chunk: { kind: "stop", reason: "unknown" } },
];

describe("SSE framing", () => {
  it("parses a body in one piece", () => {
    expect(parseAll([encoder.encode(BODY)])).toEqual(EXPECTED);
  });

  it("gives the same events for every split of the body into two reads", () => {
    const bytes = encoder.encode(BODY);
    for (let cut = 1; cut < bytes.length; cut++) {
      expect(parseAll([bytes.slice(0, cut), bytes.slice(cut)]), `cut at byte ${cut}`).toEqual(EXPECTED);
    }
  });

  it("gives the same events when every byte arrives alone", () => {
    const bytes = encoder.encode(BODY);
    expect(parseAll([...bytes].map((b) => Uint8Array.of(b)))).toEqual(EXPECTED);
  });

  it("drops an event with neither name nor data and ignores comments", () => {
    expect(parseAll([encoder.encode(": only a comment\n\nid: 3\n\n")])).toEqual([]);
  });
});

describe("event to chunk", () => {
  const cases: [string, string, unknown][] = [
    ["text", '{"text":5}', { kind: "text", text: "" }],
    ["text", "", { kind: "text", text: "" }],
    ["text", '"just a string"', { kind: "text", text: "" }],
    ["reasoning", '{"text":"r"}', { kind: "reasoning", text: "r" }],
    ["tool_call", '{"name":3}', { kind: "tool_call", id: "", name: null, argumentsPartial: null }],
    ["usage", '{"inputTokens":10,"outputTokens":"7","cacheReadTokens":"800"}', { kind: "usage", inputTokens: 10, outputTokens: 7, cacheReadTokens: 800 }],
    ["usage", '{"inputTokens":-3.9,"outputTokens":"x","cacheReadTokens":2.5}', { kind: "usage", inputTokens: -3, outputTokens: 0, cacheReadTokens: 2.5 }],
    ["usage", "{}", { kind: "usage", inputTokens: 0, outputTokens: 0, cacheReadTokens: null }],
    ["stop", '{"reason":"length"}', { kind: "stop", reason: "length" }],
    ["stop", '{"reason":""}', { kind: "stop", reason: "unknown" }],
    ["error", '{"code":"overloaded","message":"服务繁忙"}', { kind: "error", code: "overloaded", message: "服务繁忙" }],
    ["error", "{}", { kind: "error", code: "unknown", message: "" }],
    ["ping", "", { kind: "__unknown__", originalKind: "ping", json: null }],
  ];
  it.each(cases)("%s %s", (name, data, expected) => {
    const item = eventToItem({ name, dataLines: data === "" ? [] : [data] });
    expect(item).toEqual({ type: "chunk", chunk: expected });
  });

  it("cuts the data of a raw line to 200 characters", () => {
    const item = eventToItem({ name: "text", dataLines: ["x".repeat(250)] });
    expect(item).toEqual({ type: "raw", line: `event=text data=${"x".repeat(200)}…[+50]` });
  });
});

describe("cutText", () => {
  it("keeps a text within the limit and marks what was cut", () => {
    expect(cutText("abc", 3)).toBe("abc");
    expect(cutText("abcdef", 4)).toBe("abcd…[+2]");
  });
});

describe("SSE line limit", () => {
  const before = 'event: text\ndata: {"text":"a"}\n\n';
  const kept: SseEvent[] = [{ name: "text", dataLines: ['{"text":"a"}'] }];
  it.each<[string, string[], SseEvent[], boolean]>([
    ["a line at the limit", [before, `data: ${"x".repeat(14)}\r\n\n`], [...kept, { name: "", dataLines: ["x".repeat(14)] }], false],
    ["a line one past the limit, ended", [before, `data: ${"x".repeat(15)}\n\nevent: stop\n\n`], kept, true],
    ["a line that never ends, across reads", [before, "data: x", "x".repeat(10), "x".repeat(10)], kept, true],
    ["a line that never ends, in the read of the events before it", [`${before}data: ${"x".repeat(30)}`], kept, true],
  ])("%s", (_name, pieces, events, tooLong) => {
    // The limit counts the whole line: "data: " and fourteen characters.
    const parser = new SseParser({ maxLineChars: 20 });
    const got = pieces.flatMap((p) => parser.pushText(p));
    got.push(...parser.finish());
    expect(got).toEqual(events);
    expect(parser.tooLong).toBe(tooLong);
    // Nothing after the cut is read.
    expect(parser.pushText("\nevent: stop\n\n")).toEqual(tooLong ? [] : [{ name: "stop", dataLines: [] }]);
  });
});
