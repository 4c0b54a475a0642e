// The bash tool in a chat turn through the real host and the stand-in backend: shapes
// that hide what a command does are refused before any question, others wait for the
// user's approval, and the file history picks up what an approved command created.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { approvalQueue } from "../engine/permissions";
import { SHAPE_REFUSAL } from "../processes/safety";
import { resetChatTurnHooks } from "../engine/turn_hooks";
import "../file_history";
import { initApiClient } from "../shell/api/client";
import { openDatabase } from "../shell/db/handle";
import { signedInTokens } from "../test/accounts";
import { requests, resetBackend, holdBackendAlone } from "../test/backend_control";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { CHAT_BASE_SECTION, runChatTurn } from "./chat_service";
import { createConversation } from "./conversation_store";
import { getPermissionMode } from "./assembly/permission_services";

await holdBackendAlone();

const enabled = integrationHosts() !== null;
const STREAM = "/api/aiproxy/stream";

type StreamBody = { systemPromptSections: string[]; messages: { role: string; content?: string }[] };

async function turn(conversationId: string, text: string): Promise<string[]> {
  await runChatTurn({
    conversationId,
    text,
    mentions: [],
    attachments: [],
    settings: { model: "test-small", reasoningEffort: "off" },
  });
  const bodies = (await requests(STREAM))
    .map((r) => r.body as StreamBody)
    .filter((b) => b.systemPromptSections?.includes(CHAT_BASE_SECTION));
  return bodies.at(-1)!.messages.filter((m) => m.role === "tool").map((m) => m.content ?? "");
}

/** Answers every approval of bash with the given answers, in order, and records what was asked. */
function answerApprovals(answers: Array<"once" | "deny">): string[] {
  const asked: string[] = [];
  const unsubscribe = approvalQueue.subscribe(() => {
    const item = approvalQueue.getSnapshot();
    if (item?.kind !== "approval") return;
    asked.push(String((item).input.command));
    queueMicrotask(() => item.decide(answers.shift() ?? "deny"));
  });
  cleanups.push(unsubscribe);
  return asked;
}

const cleanups: Array<() => void> = [];

describe.skipIf(!enabled)(`bash in a chat turn${skipReason()}`, () => {
  beforeAll(async () => {
    requireHosts();
    await openDatabase();
    initApiClient({ storage: await signedInTokens(), onForceLogout: () => {} });
  });
  beforeEach(async () => {
    await resetBackend();
  });
  afterEach(() => {
    for (const c of cleanups.splice(0)) c();
    resetChatTurnHooks();
    getPermissionMode().setMode("default");
  });

  it("refuses a command substitution unrun even in bypass mode", async () => {
    getPermissionMode().setMode("bypass");
    const asked = answerApprovals([]);
    const id = await createConversation();
    const results = await turn(id, '/tool bash {"command":"echo $(date) > hit.txt"}');
    expect(results).toEqual(["权限被拒:" + SHAPE_REFUSAL("Command contains $() command substitution")]);
    expect(asked).toEqual([]);
  });

  it("asks before running, and tracks the files an approved command created", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const asked = answerApprovals(["deny", "once"]);
    const id = await createConversation();
    const results = await turn(
      id,
      ['/tool bash {"command":"cat f > o.txt"}', '/tool bash {"command":"touch a.txt b.txt && echo made"}'].join("\n"),
    );
    expect(asked).toEqual(["cat f > o.txt", "touch a.txt b.txt && echo made"]);
    expect(results[0]).toMatch(/^用户拒绝执行/);
    expect(results[1]).toBe("[stdout]\nmade\n\n[exit 0]");
    expect(info).toHaveBeenCalledWith("[file-history] bash post-hook tracked 2 个改动文件");
  });
});
