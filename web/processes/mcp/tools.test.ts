// The MCP tool wrappers without a server: names, annotations, the call slots and the
// conversion of answers.
import { describe, expect, it } from "vitest";
import { McpServerHandle } from "./handle";
import type { McpToolInfo } from "./protocol";
import { contentItemToText } from "./protocol";
import { mcpToolMeta } from "./tool_hints";
import { convertCallResult, McpCallSlots, McpToolWrapper, mcpToolName } from "./tools";

const handle = (name: string) => new McpServerHandle({ config: { name, command: "x", args: [], disabled: false } });
const tool = (name: string, annotations: McpToolInfo["annotations"] = {}, description = "d"): McpToolInfo => ({
  name,
  description,
  inputSchema: { type: "object" },
  annotations,
});

describe("MCP tool wrappers", () => {
  it.each([
    ["docs", "search", "mcp__docs__search"],
    ["my server", "web.search", "mcp__my_server__web_search"],
    ["plug:srv", "a-b_C9", "mcp__plug_srv__a-b_C9"],
    ["中文", "x/y", "mcp______x_y"],
  ])("names %s / %s as %s", (server, name, expected) => {
    expect(mcpToolName(server, name)).toBe(expected);
  });

  it.each<[string, McpToolInfo["annotations"], { safe: boolean; destructive: boolean }]>([
    ["no annotations", {}, { safe: false, destructive: true }],
    ["read-only", { readOnlyHint: true, destructiveHint: true }, { safe: true, destructive: false }],
    ["neither", { readOnlyHint: false, destructiveHint: false }, { safe: false, destructive: false }],
    ["destructive only", { destructiveHint: true }, { safe: false, destructive: true }],
  ])("reads %s", async (_name, annotations, want) => {
    const w = new McpToolWrapper(handle("s"), tool("t", annotations));
    expect({ safe: w.isConcurrencySafe, destructive: w.isDestructive }).toEqual(want);
    expect(await w.requiresApproval()).toBe(want.destructive);
    expect(w.isDeferred).toBe(true);
    expect(mcpToolMeta("mcp__s__t")).toEqual({ serverName: "s", readOnlyHint: annotations.readOnlyHint === true });
  });

  it("describes a tool without a description by server and tool", () => {
    expect(new McpToolWrapper(handle("kb"), tool("find", {}, "")).description).toBe("[MCP] kb.find");
  });

  it("runs four calls at a time, in arrival order, and an aborted waiter holds no slot", async () => {
    const slots = new McpCallSlots();
    const order: string[] = [];
    for (let i = 1; i <= 4; i++) await slots.acquire();
    const fifth = slots.acquire().then(() => order.push("fifth"));
    const aborted = new AbortController();
    const sixth = slots.acquire(aborted.signal).catch((e: Error) => order.push(e.message));
    const seventh = slots.acquire().then(() => order.push("seventh"));
    expect(slots.waiting).toBe(3);
    aborted.abort();
    await sixth;
    expect(order).toEqual(["Aborted while waiting MCP slot"]);
    slots.release();
    await fifth;
    expect(order).toEqual(["Aborted while waiting MCP slot", "fifth"]);
    expect(slots.running).toBe(4);
    slots.release();
    await seventh;
    expect(slots.running).toBe(4);
    for (let i = 0; i < 4; i++) slots.release();
    expect(slots.running).toBe(0);
    // Four new calls take a slot at once.
    for (let i = 0; i < 4; i++) await slots.acquire();
    expect(slots.waiting).toBe(0);
    const done = new AbortController();
    done.abort();
    await expect(slots.acquire(done.signal)).rejects.toThrow("Aborted");
  });

  it("yields the cancelled text when the signal is aborted before a slot is taken", async () => {
    const w = new McpToolWrapper(handle("s"), tool("t"));
    const aborted = new AbortController();
    aborted.abort();
    const events = [];
    for await (const e of w.call({}, { signal: aborted.signal })) events.push(e);
    expect(events).toEqual([{ type: "final", content: "MCP 工具调用被取消（在等待并发槽位时）", isError: true }]);
  });

  const png = { type: "image", mimeType: "image/png", data: "AAAA" };
  it.each([
    [
      "text, svg image, empty text",
      { content: [{ type: "text", text: "hi" }, { type: "image", mimeType: "image/svg+xml", data: "PHN2Zz4=" }, { type: "text", text: "" }], isError: false },
      { content: "hi\n[image: image/svg+xml, 8 bytes]", isError: false },
    ],
    [
      "png image and text",
      { content: [png, { type: "text", text: "caption" }], isError: false },
      {
        content: "[image: image/png, 4B base64]\ncaption",
        contentBlocks: [
          { type: "image", source: { type: "base64", media_type: "image/png", data: "AAAA" } },
          { type: "text", text: "caption" },
        ],
        isError: false,
      },
    ],
    ["png without data", { content: [{ type: "image", mimeType: "image/png" }], isError: false }, { content: "[image: image/png, 0 bytes]", isError: false }],
    ["resource and unknown", { content: [{ type: "resource" }, { type: "audio" }], isError: false }, { content: "[resource: unknown]\n[audio]", isError: false }],
    ["empty error", { content: [], isError: true }, { content: "工具返回错误(空内容)", isError: true }],
    ["empty", { content: [], isError: false }, { content: "(无内容)", isError: false }],
    ["error with text", { content: [{ type: "text", text: "bad" }], isError: true }, { content: "bad", isError: true }],
  ])("converts %s", (_name, result, expected) => {
    expect(convertCallResult(result)).toEqual(expected);
  });

  it.each([
    [{ type: "text" }, ""],
    [{ type: "image", mimeType: "image/gif", data: "abc" }, "[image: image/gif, 3 bytes]"],
    [{ type: "image" }, "[image: unknown, 0 bytes]"],
    [{ type: "resource", mimeType: "text/plain" }, "[resource: text/plain]"],
    // Servers put the type inside the embedded resource, with its address and text or bytes.
    [{ type: "resource", resource: { uri: "file:///a.txt", mimeType: "text/plain", text: "hello\nworld" } }, "[resource: text/plain file:///a.txt]\nhello\nworld"],
    [{ type: "resource", resource: { uri: "file:///a.png", mimeType: "image/png", blob: "AAAA" } }, "[resource: image/png file:///a.png, 4 bytes base64]"],
    [{ type: "resource", resource: { uri: "file:///e.txt", text: "" } }, "[resource: unknown file:///e.txt]"],
    [{ type: "resource_link", uri: "file:///b.md", name: "b.md" }, "[resource_link: b.md file:///b.md]"],
    [{ type: "resource_link" }, "[resource_link]"],
    [{ type: "video" }, "[video]"],
  ])("writes %j as %s", (item, text) => {
    expect(contentItemToText(item)).toBe(text);
  });
});
