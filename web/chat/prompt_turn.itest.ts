// The composed system prompt of chat turns through the real host and the
// stand-in backend: the sections in order, the working folder's KELVRO.md read
// anew for every turn, and a turn that goes on when the instructions fail.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_OUTPUT_STYLE, ENV_HEADING, IDENTITY_SECTION, LANGUAGE_HEADING, MERMAID_USAGE_GUIDE_SECTION } from "../engine/prompt";
import { chatTurnHooks, resetChatTurnHooks, setChatTurnHooks, type ChatTurnHooks } from "../engine/turn_hooks";
import { initApiClient } from "../shell/api/client";
import { openDatabase } from "../shell/db/handle";
import { signedInTokens } from "../test/accounts";
import { addScripts, requests, resetBackend, holdBackendAlone } from "../test/backend_control";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { uniqueId } from "../test/unique_id";
import { readMessages } from "./bindings";
import { CHAT_BASE_SECTION, runChatTurn } from "./chat_service";
import { createConversation } from "./conversation_store";
import { installPromptHooks } from "./assembly/prompt_hooks";

await holdBackendAlone();

const enabled = integrationHosts() !== null;
const STREAM = "/api/aiproxy/stream";

async function mainSections(): Promise<string[][]> {
  return (await requests(STREAM))
    .map((r) => (r.body as { systemPromptSections?: string[] }).systemPromptSections ?? [])
    .filter((s) => s.includes(CHAT_BASE_SECTION));
}

/** The index of the one section that `pred` picks. */
function indexOf(sections: string[], pred: (section: string) => boolean): number {
  const hits = sections.flatMap((s, i) => (pred(s) ? [i] : []));
  expect(hits, "one matching section").toHaveLength(1);
  return hits[0]!;
}

const isEnvironment = (s: string) => s.startsWith(ENV_HEADING);

async function turn(conversationId: string, text: string): Promise<void> {
  await addScripts({ path: STREAM, match: { bodyContains: "你是 AI 助手" }, steps: [{ text: "好的" }, { stop: "stop" }] });
  await runChatTurn({
    conversationId,
    text,
    mentions: [],
    attachments: [],
    settings: { model: "test-small", reasoningEffort: "off" },
  });
}

/** A conversation in a folder of its own choosing, outside the documents folder. */
async function conversationIn(files: Record<string, string>): Promise<{ id: string; workdir: string }> {
  const workdir = join(requireHosts().home, uniqueId("proj"));
  mkdirSync(workdir, { recursive: true });
  for (const [name, text] of Object.entries(files)) writeFileSync(join(workdir, name), text);
  return { id: await createConversation("新对话", workdir), workdir };
}

describe.skipIf(!enabled)(`the system prompt of chat turns${skipReason()}`, () => {
  beforeAll(async () => {
    requireHosts();
    await openDatabase();
    initApiClient({ storage: await signedInTokens(), onForceLogout: () => {} });
  });
  // Each test starts from the hooks the modules registered, the prompt's own installed.
  let registered: ChatTurnHooks = {};
  beforeAll(() => {
    registered = { ...chatTurnHooks() };
  });
  beforeEach(async () => {
    await resetBackend();
    installPromptHooks();
  });
  afterEach(() => {
    resetChatTurnHooks();
    setChatTurnHooks(registered);
  });

  it("sends identity first, the style, the environment with the folder and its KELVRO.md, and the base section last; an edit reaches the next turn", async () => {
    const { id, workdir } = await conversationIn({ "KELVRO.md": "# 本项目\n提交前跑 make test" });
    await turn(id, "你好");

    // The sections in between (sub-agents, skills, memories) depend on what the user has.
    const [sections] = await mainSections();
    expect(sections![0]).toBe(IDENTITY_SECTION);
    const mermaid = indexOf(sections!, (s) => s === MERMAID_USAGE_GUIDE_SECTION);
    expect(sections![mermaid + 1]).toBe(DEFAULT_OUTPUT_STYLE.body);
    const language = indexOf(sections!, (s) => s.startsWith(LANGUAGE_HEADING));
    expect(language).toBeGreaterThan(mermaid + 1);
    const envAt = indexOf(sections!, isEnvironment);
    expect(envAt).toBeGreaterThan(language);
    const env = sections![envAt]!;
    expect(env).toContain(`- 对话工作目录：${workdir}`);
    expect(env).toContain("- 平台：Linux");
    expect(env).toContain("使用 `test-small` 模型");
    expect(env).toContain(`- 开发目录：${workdir.split("/").at(-1)}（\`${workdir}\`）`);
    expect(env.endsWith(`\n\n## 项目指令（${join(workdir, "KELVRO.md")}）\n\n# 本项目\n提交前跑 make test`)).toBe(true);
    expect(sections!.at(-1)).toBe(CHAT_BASE_SECTION);

    writeFileSync(join(workdir, "KELVRO.md"), "改过的指令");
    await turn(id, "再来");
    const [, second] = await mainSections();
    expect(second![indexOf(second!, isEnvironment)]!.endsWith(`## 项目指令（${join(workdir, "KELVRO.md")}）\n\n改过的指令`)).toBe(true);
  });

  it("leaves the instructions out of a folder without them, and goes on when they fail to load", async () => {
    const { id } = await conversationIn({});
    await turn(id, "第一句");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    setChatTurnHooks({ loadProjectInstructions: () => Promise.reject(new Error("读不了")) });
    await turn(id, "第二句");

    const all = await mainSections();
    expect(all).toHaveLength(2);
    for (const sections of all) {
      expect(sections[indexOf(sections, isEnvironment)]).not.toContain("## 项目指令");
      expect(sections.at(-1)).toBe(CHAT_BASE_SECTION);
    }
    expect(warn).toHaveBeenCalledWith("[chat] KELVRO.md 加载失败,跳过:", expect.any(Error));
    expect((await readMessages(id)).map((r) => r.role)).toEqual(["user", "assistant", "user", "assistant"]);
  });

  it("prepares the snapshot and the instructions at once, and composes the same sections whichever answers first", async () => {
    const { id, workdir } = await conversationIn({ "AGENTS.md": "先写测试" });
    const load = chatTurnHooks().loadProjectInstructions!;
    let inFlight = 0;
    let most = 0;
    /** Runs `work` counted as one preparation step in flight, answering after `delayMs`. */
    const counted = async <T>(work: () => Promise<T>, delayMs: number): Promise<T> => {
      most = Math.max(most, ++inFlight);
      try {
        await new Promise((resolve) => setTimeout(resolve, delayMs));
        return await work();
      } finally {
        inFlight -= 1;
      }
    };
    const seen: string[] = [];
    const hooksAnswering = (instructionsDelay: number, snapshotDelay: number): Partial<ChatTurnHooks> => ({
      loadProjectInstructions: (dir) => counted(() => load(dir), instructionsDelay),
      takeFileHistorySnapshot: async (args) => {
        await counted(() => Promise.resolve(), snapshotDelay);
        seen.push(args.workdir);
      },
    });
    setChatTurnHooks(hooksAnswering(60, 0));
    await turn(id, "同一句");
    setChatTurnHooks(hooksAnswering(0, 60));
    await turn(id, "同一句");

    expect(most, "both steps in flight together").toBe(2);
    expect(seen).toEqual([workdir, workdir]);
    const [first, second] = await mainSections();
    expect(second).toEqual(first);
    expect(first![indexOf(first!, isEnvironment)]!.endsWith(`## 项目指令（${join(workdir, "AGENTS.md")}）\n\n先写测试`)).toBe(true);
  });
});
