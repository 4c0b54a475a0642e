// Sub-agents through whole chat turns: the real host, the real engine and the
// stand-in backend, whose sub-agent answers and "/tool" lines drive the runs.
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { like } from "drizzle-orm";
import { resetChatTurnHooks } from "../engine/turn_hooks";
import { initApiClient } from "../shell/api/client";
import { DbHandle, openDatabase } from "../shell/db/handle";
import { conversations, messages } from "../shell/db/schema";
import { signedInTokens } from "../test/accounts";
import { requests, resetBackend, holdBackendAlone } from "../test/backend_control";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { builtInAgents, DEFAULT_SUBAGENT_PROMPT } from "../tools/agents";
import { readMessages } from "./bindings";
import { CHAT_BASE_SECTION, runChatTurn } from "./chat_service";
import { createConversation } from "./conversation_store";
import { reloadUserAgents } from "./assembly/skills_agents";
import { getAsyncAgentTaskList } from "./assembly/task_tools";

await holdBackendAlone();

const enabled = integrationHosts() !== null;
const STREAM = "/api/aiproxy/stream";

type StreamBody = {
  modelId: string;
  systemPromptSections: string[];
  reasoning: { enabled: boolean; effort: string };
  tools?: { name: string }[];
  messages: { role: string; content?: string }[];
};

const toolLine = (input: Record<string, unknown>) => `/tool agent ${JSON.stringify(input)}`;
const names = (b: StreamBody) => (b.tools ?? []).map((t) => t.name);

async function turn(conversationId: string, text: string): Promise<void> {
  await runChatTurn({
    conversationId,
    text,
    mentions: [],
    attachments: [],
    settings: { model: "test-small", reasoningEffort: "off" },
  });
}

/** The sub-agents' requests: the backend knows one by its tools or its prompt, else (plan's) as another kind. */
async function subagentBodies(): Promise<StreamBody[]> {
  return (await requests(STREAM)).filter((r) => r.kind === "subagent" || r.kind === "other").map((r) => r.body as StreamBody);
}

/** The tool results the main agent got back, in order. */
async function mainToolResults(): Promise<string[]> {
  const main = (await requests(STREAM)).map((r) => r.body as StreamBody).filter((b) => b.systemPromptSections.includes(CHAT_BASE_SECTION));
  return main.at(-1)!.messages.filter((m) => m.role === "tool").map((m) => m.content ?? "");
}

describe.skipIf(!enabled)(`sub-agents in chat turns${skipReason()}`, () => {
  let agentsDir = "";
  const agentFile = (name: string, text: string) => writeFileSync(join(agentsDir, name), text);

  beforeAll(async () => {
    requireHosts();
    await openDatabase();
    initApiClient({ storage: await signedInTokens(), onForceLogout: () => {} });
    agentsDir = join(requireHosts().home, "Documents", "kelvro", "agents");
    mkdirSync(agentsDir, { recursive: true });
  });
  beforeEach(async () => {
    await resetBackend();
    resetChatTurnHooks();
    for (const name of ["nest.md", "bare.md"]) rmSync(join(agentsDir, name), { force: true });
    await reloadUserAgents();
  });

  it("runs plan, explore and general-purpose side by side, each with its own tools and one system section, storing nothing of them", async () => {
    const id = await createConversation();
    const lines = ["plan", "explore", "general-purpose"].map((type) => toolLine({ description: type, prompt: `任务 ${type}`, subagent_type: type }));
    await turn(id, lines.join("\n"));

    const main = (await requests(STREAM)).map((r) => r.body as StreamBody).find((b) => b.systemPromptSections.includes(CHAT_BASE_SECTION))!;
    const subs = await subagentBodies();
    expect(subs).toHaveLength(3);
    const [general, explore, plan] = builtInAgents();
    const of = (prompt: string) => subs.find((b) => b.systemPromptSections[0] === prompt)!;
    for (const agent of [general!, explore!, plan!]) {
      const body = of(agent.systemPrompt!);
      expect(body.systemPromptSections).toEqual([agent.systemPrompt]);
      expect(body.modelId).toBe("deepseek-v4-flash");
      expect(body.reasoning).toMatchObject({ enabled: false, effort: "off" });
      expect(body.messages).toEqual([{ role: "user", content: `任务 ${agent.name}` }]);
    }
    expect(of(plan!.systemPrompt!).tools).toBeUndefined();
    expect(names(of(explore!.systemPrompt!))).toEqual(names(main).filter((n) => explore!.allowedTools!.includes(n)));
    expect(names(of(explore!.systemPrompt!))).toContain("get_current_time");
    expect(names(of(general!.systemPrompt!))).toEqual(names(main).filter((n) => n !== "agent" && n !== "ask_user_question"));
    expect(names(main)).toContain("agent");

    const results = await mainToolResults();
    expect(results).toHaveLength(3);
    for (const type of ["explore", "general-purpose"]) {
      const result = results.find((r) => r.startsWith(`【${type}】`))!;
      expect(result).toMatch(new RegExp(`^【${type}】调用 0 工具 · in=\\d+ out=[1-9]\\d* · 结束:stop\\n\\n子任务已完成。`));
      expect(result).toContain(`任务：任务 ${type}`);
    }
    expect(results.find((r) => r.startsWith("【plan】"))).toMatch(/^【plan】调用 0 工具 · in=\d+ out=[1-9]\d* · 结束:stop\n\n好的。$/);
    const rows = await readMessages(id);
    expect(rows.map((r) => r.role)).toEqual(["user", "assistant", "tool", "tool", "tool", "assistant"]);
    expect(await DbHandle.select().from(conversations).where(like(conversations.id, `sub_${id}%`))).toEqual([]);
    expect(await DbHandle.select().from(messages).where(like(messages.conversationId, "sub_%"))).toEqual([]);
  });

  it("nests a user agent to depth 2 on the inherited model and its effort; depth 3 is refused with depth_limit", async () => {
    agentFile("nest.md", "---\ndescription: 嵌套\nmodel: inherit\neffort: HIGH\nmax_turns: 4\n---\n\n你是嵌套 agent。\n");
    agentFile("bare.md", "---\ndescription: 空 body\n---\n");
    await reloadUserAgents();
    const depth3 = toolLine({ description: "d3", prompt: "最深", subagent_type: "nest" });
    const depth2 = toolLine({ description: "d2", prompt: depth3, subagent_type: "nest" });
    const id = await createConversation();
    await turn(id, [toolLine({ description: "d1", prompt: depth2, subagent_type: "nest" }), toolLine({ description: "b", prompt: "空", subagent_type: "bare" })].join("\n"));

    const subs = await subagentBodies();
    const nested = subs.filter((b) => b.systemPromptSections[0] === "你是嵌套 agent。");
    for (const body of nested) {
      expect(body.modelId).toBe("test-small");
      expect(body.reasoning).toMatchObject({ enabled: true, effort: "high" });
      expect(names(body)).toContain("agent");
    }
    // Depth 1 and depth 2 each ask twice (the call, then the answer to its result); depth 3 never runs.
    expect(nested).toHaveLength(4);
    const refused = nested.flatMap((b) => b.messages).find((m) => m.role === "tool" && m.content?.includes("depth_limit"));
    expect(refused?.content).toBe(
      "【nest】调用 0 工具 · in=0 out=0 · 结束:depth_limit\n\n子 agent 调用拒绝:已达最大嵌套深度 3(当前 3)。主 agent 应该自己处理这个任务,不再委托。",
    );
    expect(nested.some((b) => b.messages[0]?.content === "最深")).toBe(false);
    const bare = subs.find((b) => b.systemPromptSections[0] === DEFAULT_SUBAGENT_PROMPT)!;
    expect(bare.systemPromptSections).toEqual([DEFAULT_SUBAGENT_PROMPT]);
    expect(bare.modelId).toBe("deepseek-v4-flash");

    const results = await mainToolResults();
    const top = results.find((r) => r.startsWith("【nest】"))!;
    // The depth-1 run made one call and counted both of its steps' tokens.
    expect(top).toMatch(/^【nest】调用 1 工具 · in=[1-9]\d* out=[1-9]\d* · 结束:stop\n\n工具已执行完毕/);
  });

  it("starts a background task that the list shows completed, and reads it with read_async_task in the next turn", async () => {
    const id = await createConversation();
    await turn(id, toolLine({ description: "后台整理", prompt: "慢慢做", subagent_type: "general-purpose", run_in_background: true }));
    const started = (await mainToolResults())[0]!;
    const taskId = /task_id: (\S+)/.exec(started)![1]!;
    expect(started.split("\n")[0]).toBe("已启动后台子 agent 任务");
    await vi.waitFor(() => expect(getAsyncAgentTaskList().findById(taskId)?.status).toBe("completed"), { timeout: 20_000 });
    expect(getAsyncAgentTaskList().findById(taskId)).toMatchObject({ agentType: "general-purpose", description: "后台整理", error: null });

    await turn(id, `/tool read_async_task ${JSON.stringify({ task_id: taskId })}`);
    const report = (await mainToolResults()).at(-1)!;
    expect(report).toContain(`task_id: ${taskId}`);
    expect(report).toContain("status: completed");
    expect(report).toContain("--- output ---\n子任务已完成。");
  });
});

