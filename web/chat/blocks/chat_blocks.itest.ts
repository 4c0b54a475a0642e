// A real turn of the engine against the stand-in backend, through the real host:
// the blocks filled live from its events match the blocks rebuilt from the
// messages the engine handed over for storing, apart from the live-only notices.
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createConversation } from "../../engine/conversation";
import { QueryEngine } from "../../engine/engine";
import type { EngineEvent } from "../../engine/engine_events";
import type { ChatMessage } from "../../engine/messages";
import { HttpAiProvider } from "../../engine/provider";
import { testTool } from "../../engine/tests/helpers";
import { makeBackendTransport } from "../../engine/transport";
import { ApiClient } from "../../shell/api/client";
import { signedInTokens } from "../../test/accounts";
import { addScripts, resetBackend, holdBackendAlone } from "../../test/backend_control";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import type { Block } from "./blocks";
import { ChatBlocks } from "./chat_blocks";

await holdBackendAlone();

const enabled = integrationHosts() !== null;

/** What both forms of the list must agree on. */
function shown(block: Block) {
  switch (block.kind) {
    case "user":
      return { kind: block.kind, text: block.text, messageId: block.messageId };
    case "text":
    case "thinking":
      return { kind: block.kind, text: block.text, done: block.isComplete };
    case "tool_call":
      return { kind: block.kind, id: block.toolUseId, name: block.name, args: block.arguments_, input: block.isInputComplete, result: block.result };
    default:
      return { kind: block.kind };
  }
}

describe.skipIf(!enabled)(`blocks of a real turn${skipReason()}`, () => {
  let client: ApiClient;

  beforeAll(async () => {
    client = new ApiClient({ storage: await signedInTokens(), onForceLogout: () => {}, baseUrl: requireHosts().backendOrigin });
  });

  beforeEach(async () => {
    await resetBackend();
  });

  it("rebuilds from the persisted messages what the live events showed", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    // One refused attempt first: the turn shows a retry notice live.
    await addScripts({ path: "/api/aiproxy/stream", times: 1, steps: [{ status: 503, body: "busy" }] });
    const run = testTool("run_script", {
      run: () => [
        { type: "progress", data: { phase: "exec_start" } },
        { type: "progress", data: { phase: "stdout", text: "第一行\n" } },
        { type: "final", content: "脚本完成", isError: false },
      ],
    });
    const fail = testTool("break_things", { run: () => [{ type: "final", content: "坏了: 拒绝执行", isError: true }] });
    const engine = new QueryEngine({
      aiProvider: new HttpAiProvider({ transport: makeBackendTransport(client), retryBaseDelay: 20 }),
      promptComposer: { compose: () => ["测试系统段"] },
      tools: [run.tool, fail.tool],
    });
    const conversationId = uniqueId("conv");
    const userText = '请运行\n/tool run_script {"file":"a.py","args":["-v"]}\n/tool break_things {}';
    const live = new ChatBlocks();
    live.addUserMessage(userText, "msg_user_1");
    const persisted: ChatMessage[] = [];
    const events: EngineEvent[] = [];
    for await (const event of engine.submitMessage({
      userMessage: userText,
      conversation: createConversation({ id: conversationId }),
      promptContext: { userId: "u" },
      modelId: "test-small",
      reasoningEffort: "high",
      onMessagePersist: (m) => void persisted.push(m),
    })) {
      events.push(event);
      live.consume(event);
    }
    expect(events.at(-1)).toEqual({ type: "message_stop", stopReason: "stop" });
    expect(run.calls).toHaveLength(1);
    expect(fail.calls).toHaveLength(1);

    const liveTools = live.blocks.filter((b) => b.kind === "tool_call");
    expect(liveTools.map((b) => [b.name, b.arguments_, b.result, b.isError])).toEqual([
      ["run_script", '{"file":"a.py","args":["-v"]}', "脚本完成", false],
      ["break_things", "{}", "坏了: 拒绝执行", true],
    ]);
    expect(liveTools[0]).toMatchObject({ statusLabel: "执行中...", progressTail: "第一行\n" });
    expect(live.blocks.map((b) => b.kind)).toEqual(["user", "notice", "thinking", "text", "tool_call", "tool_call", "thinking", "text"]);
    const thinking = live.blocks.filter((b) => b.kind === "thinking");
    expect(thinking.every((b) => b.durationMs !== undefined)).toBe(true);

    const rebuilt = new ChatBlocks();
    rebuilt.rebuildFromMessages([{ id: "msg_user_1", role: "user", content: userText }, ...persisted]);
    const withoutNotices = live.blocks.filter((b) => b.kind !== "notice" && b.kind !== "error");
    expect(rebuilt.blocks.map(shown)).toEqual(withoutNotices.map(shown));
    // The stored form keeps the failure mark, but no thinking times.
    const rebuiltTools = rebuilt.blocks.filter((b) => b.kind === "tool_call");
    expect(rebuiltTools.map((b) => b.isError)).toEqual([false, true]);
    expect(rebuilt.blocks.filter((b) => b.kind === "thinking").map((b) => b.durationMs)).toEqual([undefined, undefined]);
  });
});
