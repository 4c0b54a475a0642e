// A chat turn in plan mode through the real host and the stand-in backend: tools
// that are not read-only are refused, the refusal reaches the model and counts.
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { PLAN_MODE_DENIAL } from "../engine/permissions";
import { resetChatTurnHooks } from "../engine/turn_hooks";
import { initApiClient } from "../shell/api/client";
import { openDatabase } from "../shell/db/handle";
import { signedInTokens } from "../test/accounts";
import { requests, resetBackend, holdBackendAlone } from "../test/backend_control";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { CHAT_BASE_SECTION, runChatTurn } from "./chat_service";
import { createConversation } from "./conversation_store";
import { getPermissionMode } from "./assembly/permission_services";
import { getTodoStore } from "../tools/planning";

await holdBackendAlone();

const enabled = integrationHosts() !== null;
const STREAM = "/api/aiproxy/stream";

type StreamBody = {
  systemPromptSections: string[];
  tools: { name: string }[];
  messages: { role: string; content?: string; toolCallId?: string }[];
};

describe.skipIf(!enabled)(`plan mode in a chat turn${skipReason()}`, () => {
  beforeAll(async () => {
    requireHosts();
    await openDatabase();
    initApiClient({ storage: await signedInTokens(), onForceLogout: () => {} });
  });
  beforeEach(async () => {
    await resetBackend();
  });
  afterEach(() => {
    resetChatTurnHooks();
    getPermissionMode().setMode("default");
  });

  it("refuses sleep with the plan text, runs todo_write, and counts the refusals", async () => {
    const mode = getPermissionMode();
    mode.setMode("auto");
    mode.enterPlanMode();
    const id = await createConversation();
    const text = [
      "先规划",
      '/tool sleep {"duration_ms":100}',
      '/tool sleep {"duration_ms":100}',
      '/tool sleep {"duration_ms":100}',
      '/tool todo_write {"todos":[{"content":"读代码","status":"in_progress"}]}',
    ].join("\n");
    await runChatTurn({
      conversationId: id,
      text,
      mentions: [],
      attachments: [],
      settings: { model: "test-small", reasoningEffort: "off" },
    });

    const bodies = (await requests(STREAM))
      .map((r) => r.body as StreamBody)
      .filter((b) => b.systemPromptSections?.includes(CHAT_BASE_SECTION));
    expect(bodies).toHaveLength(2);
    const offered = bodies[0]!.tools.map((t) => t.name);
    for (const name of ["sleep", "push_notification", "ask_user_question", "enter_plan_mode", "exit_plan_mode", "todo_write", "tool_search"]) {
      expect(offered).toContain(name);
    }
    const results = bodies[1]!.messages.filter((m) => m.role === "tool").map((m) => m.content ?? "");
    expect(results).toHaveLength(4);
    const refusals = results.filter((r) => r.startsWith(PLAN_MODE_DENIAL));
    expect(refusals).toHaveLength(3);
    expect(refusals.some((r) => r.includes("[已连续拒绝 3 次 / 累计 3 次]"))).toBe(true);
    expect(results).toContain("Todo 列表已更新（共 1 项，1 条进行中）：\n- [进行中] 读代码");
    expect(getTodoStore().get(id)).toEqual([{ content: "读代码", status: "in_progress" }]);
    expect(mode.getMode()).toBe("plan");
    expect(mode.getPrePlanMode()).toBe("auto");
  });
});
