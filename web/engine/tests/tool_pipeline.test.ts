import { describe, expect, it, vi } from "vitest";
import { z } from "zod";
import type { PersistResult, ToolResultStorage } from "../compaction_types";
import { createConversation } from "../conversation";
import type { ToolPipelineEvent } from "../engine_events";
import type { ChatMessage } from "../messages";
import type { ApprovalRequest, PermissionMode, PermissionService } from "../permission_types";
import type { PendingToolCall, Tool, ToolContext } from "../tool";
import { mergeGenerators, processResult, runToolStream, splitToolCalls, type ToolPipelineOptions } from "../tool_pipeline";
import { collect, sleep, testTool } from "./helpers";
import { deferred } from "../../test/deferred";
import { WorkdirLocator } from "../workdir";
import { workdirFiles } from "../workdir_files";

function setup(tools: Tool[], options: Partial<ToolPipelineOptions> = {}) {
  const conversation = createConversation({ id: "conv_1_abcdef" });
  const stored: ChatMessage[] = [];
  const sink = async (m: ChatMessage) => {
    conversation.messages.push(m);
    stored.push(m);
  };
  const context: ToolContext = {
    conversationId: conversation.id,
    userId: "default",
    signal: new AbortController().signal,
    citationStore: conversation.citationStore,
    discoveredTools: conversation.discoveredTools,
    currentAssistantMessageId: "msg_1_aaaa",
    depth: 0,
    files: workdirFiles(new WorkdirLocator(), conversation.id),
  };
  const run = (call: Partial<PendingToolCall> & { name: string }) =>
    collect(
      runToolStream(
        { id: call.id ?? "call_1", argumentsJson: "{}", parsed: {}, ...call },
        context,
        conversation,
        tools,
        sink,
        { maxToolResultChars: 50_000, ...options },
      ),
    );
  return { conversation, stored, run, context };
}

function done(events: ToolPipelineEvent[]) {
  const last = events.at(-1);
  if (!last || last.type !== "tool_result_done") throw new Error("no done event");
  return last;
}

function permissions(decide: (req: ApprovalRequest) => { allowed: boolean; denyReason?: string }, mode: PermissionMode = "default") {
  const requests: ApprovalRequest[] = [];
  const service: PermissionService = {
    getMode: () => mode,
    async request(req) {
      requests.push(req);
      return decide(req);
    },
  };
  return { service, requests };
}

const strict = z.strictObject({ path: z.string(), n: z.number().optional() });

describe("stages that stop a call", () => {
  it.each<[string, Partial<PendingToolCall> & { name: string }, string]>([
    ["an unknown tool", { name: "nope" }, "未注册该工具,无法执行"],
    ["cut-off JSON", { name: "t", argumentsJson: '{"pa', parsed: { _parseError: "Unterminated string in JSON at position 4" } }, "InputValidationError: invalid JSON — Unterminated string in JSON at position 4"],
    ["an undeclared key", { name: "t", parsed: { path: "a", x: 1 } }, "InputValidationError: t failed due to the following issue:\nAn unexpected parameter `x` was provided"],
    ["a deferred tool not loaded", { name: "mcp__s__q" }, "InputValidationError: mcp__s__q failed due to the following issue:\nThe tool schema was not loaded. Load the tool first: call tool_search with query 'select:mcp__s__q', then retry this call."],
  ])("%s gives a fixed error result and one tool message; the tool is not called", async (_name, call, expected) => {
    const t = testTool("t", { inputSchema: strict });
    const deferred = testTool("mcp__s__q", { isDeferred: true });
    const { run, stored, conversation } = setup([t.tool, deferred.tool]);
    const events = await run(call);
    expect(events[0]).toEqual({ type: "tool_result_start", toolUseId: "call_1", name: call.name });
    expect(done(events)).toEqual({ type: "tool_result_done", toolUseId: "call_1", result: expected, isError: true });
    expect(stored).toHaveLength(1);
    expect(stored[0]).toMatchObject({ role: "tool", toolCallId: "call_1", content: expected, isError: true });
    expect(stored[0]!.id).toMatch(/^msg_\d+_[0-9a-f]{4}$/);
    expect(t.calls).toHaveLength(0);
    expect(deferred.calls).toHaveLength(0);
    expect(conversation.denialState).toEqual({ consecutiveDenials: 0, totalDenials: 0 });
  });

  it("runs a deferred tool once it is discovered", async () => {
    const deferred = testTool("mcp__s__q", { isDeferred: true });
    const { run, conversation } = setup([deferred.tool]);
    conversation.discoveredTools.add("mcp__s__q");
    expect(done(await run({ name: "mcp__s__q" })).isError).toBe(false);
  });

  it("gives the tool's own refusal, with 未知原因 when it names none", async () => {
    const refusing = testTool("t", { checkPermissions: async (input) => ({ allowed: false, denyReason: input.why as string | undefined }) });
    const { run } = setup([refusing.tool]);
    expect(done(await run({ name: "t", parsed: { why: "路径在工作目录之外" } })).result).toBe("权限被拒:路径在工作目录之外");
    expect(done(await run({ name: "t" })).result).toBe("权限被拒:未知原因");
    expect(refusing.calls).toHaveLength(0);
  });
});

describe("approval", () => {
  it("asks only for calls that require approval, with the rule content and the call's context", async () => {
    const safe = testTool("read");
    const destructive = testTool("bash", { isDestructive: true, getRuleMatchContent: (input) => String(input.command) });
    const { service, requests } = permissions(() => ({ allowed: true }));
    const { run } = setup([safe.tool, destructive.tool], { permissionService: service });
    await run({ name: "read" });
    await run({ name: "bash", id: "call_9", parsed: { command: "ls -la" } });
    expect(requests).toHaveLength(1);
    expect(requests[0]).toMatchObject({ toolName: "bash", input: { command: "ls -la" }, contentForRuleMatch: "ls -la" });
    expect(requests[0]!.ctx.toolUseId).toBe("call_9");
    expect(destructive.calls).toHaveLength(1);
  });

  it("lets requiresApproval override isDestructive", async () => {
    const asks = testTool("lsp", { requiresApproval: async (input) => input.action === "rename" });
    const { service, requests } = permissions(() => ({ allowed: true }));
    const { run } = setup([asks.tool], { permissionService: service });
    await run({ name: "lsp", parsed: { action: "hover" } });
    await run({ name: "lsp", parsed: { action: "rename" } });
    expect(requests.map((r) => r.input.action)).toEqual(["rename"]);
  });

  it("a plan-mode refusal without a reason still says that plan mode is on", async () => {
    const { service } = permissions(() => ({ allowed: false }), "plan");
    const { run } = setup([testTool("write_file").tool], { permissionService: service });
    expect(done(await run({ name: "write_file" })).result).toBe("当前处于规划模式（plan）：该工具未执行");
  });

  it("asks about every call in plan mode and counts the refusal as a denial", async () => {
    const write = testTool("write_file");
    const { service, requests } = permissions(() => ({ allowed: false, denyReason: "规划模式" }), "plan");
    const { run, conversation } = setup([write.tool], { permissionService: service });
    // Nobody refused anything: the result is the plan-mode text, not a user's refusal.
    expect(done(await run({ name: "write_file" })).result).toBe("规划模式");
    expect(requests).toHaveLength(1);
    expect(conversation.denialState).toEqual({ consecutiveDenials: 1, totalDenials: 1 });
  });

  it("runs without asking when there is no permission service", async () => {
    const destructive = testTool("delete_file", { isDestructive: true });
    const { run } = setup([destructive.tool]);
    expect(done(await run({ name: "delete_file" }))).toMatchObject({ result: "delete_file ok", isError: false });
  });

  it("adds the stop-trying note from the third refusal in a row; a success restarts the row, not the total", async () => {
    let allow = false;
    const tool = testTool("bash", { isDestructive: true });
    const { service } = permissions(() => (allow ? { allowed: true } : { allowed: false }));
    const { run, conversation } = setup([tool.tool], { permissionService: service });
    const results: string[] = [];
    for (const a of [false, false, false, true, false, false, false]) {
      allow = a;
      results.push(done(await run({ name: "bash" })).result);
    }
    const note = (c: number, t: number) =>
      `用户拒绝执行:已拒绝\n\n[已连续拒绝 ${c} 次 / 累计 ${t} 次] 请不要继续尝试此类操作,改换方式或直接向用户说明无法继续。`;
    expect(results).toEqual(["用户拒绝执行:已拒绝", "用户拒绝执行:已拒绝", note(3, 3), "bash ok", "用户拒绝执行:已拒绝", "用户拒绝执行:已拒绝", note(3, 6)]);
    expect(conversation.denialState).toEqual({ consecutiveDenials: 3, totalDenials: 6 });
  });

  it("adds the note at 20 refusals in all although the row is shorter", async () => {
    const tool = testTool("bash", { isDestructive: true });
    const { service } = permissions(() => ({ allowed: false, denyReason: "不行" }));
    const { run, conversation } = setup([tool.tool], { permissionService: service });
    conversation.denialState.totalDenials = 19;
    conversation.denialState.consecutiveDenials = 0;
    expect(done(await run({ name: "bash" })).result).toBe(
      "用户拒绝执行:不行\n\n[已连续拒绝 1 次 / 累计 20 次] 请不要继续尝试此类操作,改换方式或直接向用户说明无法继续。",
    );
  });
});

describe("the call", () => {
  it("turns progress into events, takes the last final and keeps image blocks for the tool message", async () => {
    const image = { type: "image" as const, source: { type: "base64" as const, media_type: "image/png", data: "AAAA" } };
    const tool = testTool("shot", {
      run: () => [
        { type: "progress", data: { step: 1 } },
        { type: "final", content: "first", isError: true },
        { type: "progress", data: { step: 2 } },
        { type: "final", content: "截图完成", contentBlocks: [image], isError: false },
      ],
    });
    const { run, stored } = setup([tool.tool]);
    const events = await run({ name: "shot" });
    expect(events).toEqual([
      { type: "tool_result_start", toolUseId: "call_1", name: "shot" },
      { type: "tool_result_progress", toolUseId: "call_1", data: { step: 1 } },
      { type: "tool_result_progress", toolUseId: "call_1", data: { step: 2 } },
      { type: "tool_result_done", toolUseId: "call_1", result: "截图完成", isError: false, resultBlocks: [image] },
    ]);
    expect(stored[0]!.content).toEqual([image]);
  });

  it("passes the validated input and the call's context", async () => {
    const tool = testTool("t", { inputSchema: z.strictObject({ path: z.string(), offset: z.number().default(0) }) });
    const { run, context } = setup([tool.tool]);
    await run({ name: "t", id: "call_x", parsed: { path: "a" } });
    expect(tool.calls[0]!.input).toEqual({ path: "a", offset: 0 });
    expect(tool.calls[0]!.ctx).toEqual({ ...context, toolUseId: "call_x" });
  });

  it("makes a throwing tool an error result and does not reset the denial row", async () => {
    const tool = testTool("t", {
      run: async function* () {
        yield { type: "progress", data: {} };
        throw new Error("磁盘已满");
      },
    });
    const { run, conversation, stored } = setup([tool.tool]);
    conversation.denialState.consecutiveDenials = 2;
    expect(done(await run({ name: "t" }))).toMatchObject({ result: "工具执行异常:磁盘已满", isError: true });
    expect(stored[0]).toMatchObject({ content: "工具执行异常:磁盘已满", isError: true });
    expect(conversation.denialState.consecutiveDenials).toBe(2);
  });

  it("counts a call without a final event as an empty success", async () => {
    const tool = testTool("t", { run: () => [] });
    const { run, stored } = setup([tool.tool]);
    expect(done(await run({ name: "t" }))).toEqual({ type: "tool_result_done", toolUseId: "call_1", result: "", isError: false });
    expect(stored[0]!.content).toBe("");
    expect(stored[0]!.isError).toBeUndefined();
  });

  it("catches a failure of the pipeline itself and still gives one tool message", async () => {
    const tool = testTool("t", {
      checkPermissions: async () => {
        throw new Error("policy unreadable");
      },
    });
    const { run, stored } = setup([tool.tool]);
    expect(done(await run({ name: "t" }))).toMatchObject({ result: "工具流意外失败：policy unreadable", isError: true });
    expect(stored.map((m) => [m.content, m.isError])).toEqual([["工具流意外失败：policy unreadable", true]]);
  });
});

describe("result size", () => {
  function storage(fail = false) {
    const persisted: { conversationId: string; toolUseId: string; content: string }[] = [];
    const s: ToolResultStorage = {
      async persist(args) {
        if (fail) throw new Error("disk");
        persisted.push(args);
        return { filePath: `/r/${args.toolUseId}.txt`, totalChars: args.content.length, preview: args.content.slice(0, 10), hasMore: true };
      },
      buildPreviewMessage: (r: PersistResult) => `<persisted-output>${r.filePath} ${r.totalChars}</persisted-output>`,
    };
    return { s, persisted };
  }
  const tool = (max: number) => testTool("t", { maxResultChars: max }).tool;
  const args = (content: string, t?: Tool) => ({ content, isError: false, tool: t, conversationId: "conv_x", toolUseId: "call_1" });

  it.each([
    ["exactly the engine cap", 50_000, 50_000, false],
    ["one over the engine cap", 50_001, 50_000, true],
    ["over the tool's lower cap", 6_000, 5_000, true],
    ["within the tool's cap", 5_000, 5_000, false],
  ])("%s", async (_name, length, toolCap, persisted) => {
    const { s, persisted: list } = storage();
    const content = "x".repeat(length);
    const out = await processResult(args(content, tool(toolCap)), { maxToolResultChars: 50_000, toolResultStorage: s });
    if (persisted) {
      expect(out).toBe(`<persisted-output>/r/call_1.txt ${length}</persisted-output>`);
      expect(list).toEqual([{ conversationId: "conv_x", toolUseId: "call_1", content }]);
    } else {
      expect(out).toBe(content);
      expect(list).toEqual([]);
    }
  });

  it("cuts a long result when there is no store or persisting fails", async () => {
    const content = "一".repeat(120);
    const expected = `${"一".repeat(100)}\n\n[...内容已截断,原长 120 字符,省略 20 字符]`;
    expect(await processResult(args(content, tool(100)), { maxToolResultChars: 50_000 })).toBe(expected);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await processResult(args(content, tool(100)), { maxToolResultChars: 50_000, toolResultStorage: storage(true).s })).toBe(expected);
    expect(warn).toHaveBeenCalled();
  });

  it("measures UTF-16 code units", async () => {
    const content = "😀".repeat(3); // six code units
    expect(await processResult(args(content, tool(6)), { maxToolResultChars: 50_000 })).toBe(content);
    expect(await processResult(args(content, tool(5)), { maxToolResultChars: 50_000 })).toMatch(/原长 6 字符,省略 1 字符/);
  });

  it("applies the cap to the tool message the pipeline appends", async () => {
    const big = testTool("t", { maxResultChars: 10, run: () => [{ type: "final", content: "abcdefghijklmno", isError: false }] });
    const { run, stored } = setup([big.tool]);
    const expected = "abcdefghij\n\n[...内容已截断,原长 15 字符,省略 5 字符]";
    expect(done(await run({ name: "t" })).result).toBe(expected);
    expect(stored[0]!.content).toBe(expected);
  });
});

describe("merging and grouping", () => {
  it("yields events in arrival order, each sequence in its own order; a failing sequence ends alone", async () => {
    // Each event of each sequence waits for its own gate; the test opens the gates one at a
    // time, in the order the events are to arrive, each once the one before has been handed on.
    // The failing event of "c" (its second) has its gate open from the start.
    const arrivals = ["c0", "a0", "b0", "b1", "a1", "a2"];
    const gates = new Map([...arrivals, "c1"].map((name) => [name, deferred<void>()]));
    async function* seq(name: string, count: number, failAt?: number) {
      for (let i = 0; i < count; i++) {
        await gates.get(`${name}${i}`)!.promise;
        if (i === failAt) throw new Error(`${name} broke`);
        yield `${name}${i}`;
      }
    }
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const merged = mergeGenerators([seq("a", 3), seq("b", 2), seq("c", 2, 1)]);
    const out: string[] = [];
    gates.get("c1")!.resolve();
    gates.get(arrivals[0]!)!.resolve();
    for await (const v of merged) {
      out.push(v);
      gates.get(arrivals[out.length] ?? "")?.resolve();
    }
    expect(out).toEqual(["c0", "a0", "b0", "b1", "a1", "a2"]);
    expect(error).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledWith("[mergeGenerators] sub-generator error:", expect.any(Error));
  });

  it("closes the sequences still running when the consumer stops", async () => {
    const closed: string[] = [];
    async function* seq(name: string) {
      try {
        for (let i = 0; ; i++) {
          await sleep(2);
          yield `${name}${i}`;
        }
      } finally {
        closed.push(name);
      }
    }
    for await (const v of mergeGenerators([seq("a"), seq("b")])) {
      expect(v).toMatch(/^[ab]0$/);
      break;
    }
    await vi.waitFor(() => expect(closed.sort()).toEqual(["a", "b"]));
  });

  it("puts concurrency-safe known tools in the parallel group, all others in the sequential one, in model order", () => {
    const tools = [testTool("safe", { isConcurrencySafe: true }).tool, testTool("unsafe").tool];
    const call = (id: string, name: string): PendingToolCall => ({ id, name, argumentsJson: "{}", parsed: {} });
    const { parallel, sequential } = splitToolCalls(
      [call("1", "unsafe"), call("2", "safe"), call("3", "ghost"), call("4", "safe"), call("5", "unsafe")],
      tools,
    );
    expect(parallel.map((c) => c.id)).toEqual(["2", "4"]);
    expect(sequential.map((c) => c.id)).toEqual(["1", "3", "5"]);
  });
});
