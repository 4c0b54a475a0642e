// Whole chat turns through the real host (SQL with the real migrations, files,
// paths, HTTP) against the scripted stand-in backend.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { eq } from "drizzle-orm";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { CitationStore } from "../engine/citations";
import { TOOL_NAME_ORDER } from "../engine/tool_table";
import { chatTurnHooks, resetChatTurnHooks, setChatTurnHooks, type ChatTurnHooks } from "../engine/turn_hooks";
import { initApiClient } from "../shell/api/client";
import { DbHandle, openDatabase } from "../shell/db/handle";
import { citations, conversations, messages } from "../shell/db/schema";
import { cancelTurn, getStreamState, subscribeStreamState } from "../shell/models/stream_state";
import { signedInTokens } from "../test/accounts";
import { addScripts, requests, resetBackend, type ScriptStep, holdBackendAlone } from "../test/backend_control";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { blocksFor, streamingConversations, subscribeStreamingConversations } from "./blocks";
import { readMessages, readMessagesAfterTurn, reopenedStats, retryRequest } from "./bindings";
import { followSignals } from "./virtual_list/follow_signals";
import { CHAT_BASE_SECTION, rowToMessage, runChatTurn, type ChatTurnRequest, type MessageRow } from "./chat_service";
import { loadCitationStore, persistCitationStore } from "./citation_persistence";
import { queueWrite } from "./turn_rows";
import { createConversation, renameConversation } from "./conversation_store";
import { mentionToken, type MentionRef } from "./mentions";

await holdBackendAlone();

// The model's stream as the engine reads it, with a hold: `holdAfterText(t)` keeps the engine
// from reading past the text chunk `t` until the answer is let go, so a test sees the turn
// mid-answer for as long as it needs, however slow the machine.
const streamHolds = vi.hoisted(() => new Map<string, { held: Promise<void>; release: () => void }>());
vi.mock("../engine/provider", async (importOriginal) => {
  const real = await importOriginal<typeof import("../engine/provider")>();
  class HeldProvider extends real.HttpAiProvider {
    override async *stream(...args: Parameters<InstanceType<typeof real.HttpAiProvider>["stream"]>) {
      for await (const chunk of super.stream(...args)) {
        yield chunk;
        const hold = chunk.kind === "text" ? streamHolds.get(chunk.text) : undefined;
        if (hold) await hold.held;
      }
    }
  }
  return { ...real, HttpAiProvider: HeldProvider };
});

/** Holds every stream after its text chunk `text`; the answer is the release. */
function holdAfterText(text: string): () => void {
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  const hold = { held, release };
  streamHolds.set(text, hold);
  return () => {
    if (streamHolds.get(text) === hold) streamHolds.delete(text);
    release();
  };
}

const enabled = integrationHosts() !== null;
const STREAM = "/api/aiproxy/stream";
const db = DbHandle;

// A 1×1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);

type StreamBody = {
  systemPromptSections: string[];
  messages: { role: string; content?: string; contentBlocks?: unknown[]; toolCalls?: unknown[] }[];
  tools?: { name: string; description: string; parametersJsonSchema: string }[];
};

async function mainRequests(): Promise<StreamBody[]> {
  return (await requests(STREAM)).map((r) => r.body as StreamBody).filter((b) => b.systemPromptSections?.includes(CHAT_BASE_SECTION));
}

async function turn(conversationId: string, text: string, extra: Partial<ChatTurnRequest> = {}): Promise<void> {
  await runChatTurn({
    conversationId,
    text,
    mentions: [],
    attachments: [],
    settings: { model: "test-small", reasoningEffort: "off" },
    ...extra,
  });
}

async function conversationRow(id: string) {
  return (await db.select().from(conversations).where(eq(conversations.id, id)).get())!;
}

const mainScript = (...steps: ScriptStep[]) => ({ path: STREAM, match: { bodyContains: "你是 AI 助手" }, steps });

/** The marks column of each stored row, parsed, in position order. */
async function marks(conversationId: string): Promise<[string, unknown][]> {
  return (await readMessages(conversationId)).map((r) => [r.role, r.toolCallsJson === null ? null : JSON.parse(r.toolCallsJson)]);
}

/** A promise to hand out and the means to settle it later. */
function gate<T = void>() {
  let open!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (open = resolve));
  return { promise, open };
}

describe.skipIf(!enabled)(`chat turns through the host${skipReason()}`, () => {
  beforeAll(async () => {
    requireHosts();
    await openDatabase();
    const tokens = await signedInTokens();
    initApiClient({ storage: tokens, onForceLogout: () => {} });
  });
  // Each test starts from the hooks the modules registered (the task repository among them).
  let registered: ChatTurnHooks = {};
  beforeAll(() => {
    registered = { ...chatTurnHooks() };
  });
  beforeEach(async () => {
    await resetBackend();
  });
  afterEach(() => {
    for (const hold of streamHolds.values()) hold.release();
    streamHolds.clear();
    resetChatTurnHooks();
    setChatTurnHooks(registered);
  });

  it("stores a text turn, fills the statistics and the blocks, and sends the base section last", async () => {
    const id = await createConversation();
    const item: MentionRef = { kind: "item", itemId: "item_1", name: "季度报告" };
    const typed = `总结一下 ${mentionToken(item)}`;
    await addScripts(mainScript({ text: "你好" }, { text: ",世界" }, { usage: { inputTokens: 8000, outputTokens: 12 } }, { stop: "stop" }));

    const streamingSeen: boolean[] = [];
    const unsubscribe = subscribeStreamingConversations(() => streamingSeen.push(streamingConversations().has(id)));
    let sendingDuring = false;
    const unsubscribeState = subscribeStreamState(() => {
      if (getStreamState(id).streaming) sendingDuring ||= getStreamState(id).isSending;
    });
    const before = Date.now();
    await turn(id, typed, { mentions: [item] });
    unsubscribe();
    unsubscribeState();

    const rows = await readMessages(id);
    expect(rows.map((r) => [r.position, r.role, r.content])).toEqual([
      [0, "user", typed],
      [1, "assistant", "你好,世界"],
    ]);
    expect(rows[0]!.id).toMatch(/^msg_\d+_[0-9a-z]{6}$/);
    expect(rows[1]!.id).toMatch(/^msg_\d+_[0-9a-f]{4}$/);
    expect(rows[0]!.createdAt).toBeGreaterThanOrEqual(before);
    expect(rows[0]!.contentBlocksJson).toBeNull();
    expect(rows[0]!.attachmentsJson).toBeNull();
    const conversation = await conversationRow(id);
    expect(conversation.updatedAt).toBeGreaterThanOrEqual(rows[1]!.createdAt);
    await vi.waitFor(async () => expect((await conversationRow(id)).lastTurnInputTokens).toBe(8000));

    const state = getStreamState(id);
    expect(state).toMatchObject({ isSending: false, streaming: false, error: null });
    expect(sendingDuring).toBe(true);
    expect(state.stats).toMatchObject({
      chars: 5,
      inputTokens: 8000,
      outputTokens: 12,
      // test-small has a window of 10 000 tokens: the soft limit is 7 000.
      budgetWarning: { currentInputTokens: 8000, softLimitTokens: 7000 },
      stopReason: "stop",
    });
    expect(state.stats!.ttftMs).toBeGreaterThanOrEqual(0);
    expect(state.stats!.totalMs).toBeGreaterThanOrEqual(state.stats!.ttftMs!);
    expect(streamingSeen).toEqual([true, false]);
    // To the end once when sent, then following each of the two texts.
    expect(followSignals(id)).toEqual({ forceTick: 1, stickyTick: 2 });
    expect(streamingConversations().has(id)).toBe(false);

    const kinds = blocksFor(id).blocks.map((b) => b.kind);
    expect(kinds).toEqual(["user", "text", "notice"]);
    expect(blocksFor(id).blocks[0]).toMatchObject({ kind: "user", text: typed, messageId: rows[0]!.id });

    const [body] = await mainRequests();
    expect(body!.systemPromptSections.at(-1)).toBe(CHAT_BASE_SECTION);
    expect(body!.messages).toEqual([{ role: "user", content: "总结一下 @季度报告" }]);
  });

  it("runs get_current_time and stores call, result and answer in order", async () => {
    const id = await createConversation();
    await turn(id, '现在几点?\n/tool get_current_time {"format":"human"}');
    const rows = await readMessages(id);
    expect(rows.map((r) => [r.position, r.role])).toEqual([
      [0, "user"],
      [1, "assistant"],
      [2, "tool"],
      [3, "assistant"],
    ]);
    const calls = JSON.parse(rows[1]!.toolCallsJson!) as { id: string; name: string; argumentsJson: string }[];
    expect(calls.map(({ name, argumentsJson }) => [name, argumentsJson])).toEqual([["get_current_time", '{"format":"human"}']]);
    expect(rows[2]!.toolCallId).toBe(calls[0]!.id);
    expect(rows[2]!.content).toMatch(/^现在是 \d{4} 年 \d{1,2} 月 \d{1,2} 日 \d{1,2}:\d{2}\(时区 UTC[+-]\d{2}:\d{2}\)$/);
    expect(rows[3]!.content).toContain("工具已执行完毕");
    expect(getStreamState(id).stats?.stopReason).toBe("stop");

    const tool = blocksFor(id).blocks.find((b) => b.kind === "tool_call");
    expect(tool).toMatchObject({ name: "get_current_time", result: rows[2]!.content, isError: false });
    const bodies = await mainRequests();
    expect(bodies).toHaveLength(2);
    // Every row of the tool table is built for a chat turn and offered in the table's order
    // (no sidecar runs here, so its row adds nothing).
    expect(bodies[0]!.tools!.map((t) => t.name)).toEqual(TOOL_NAME_ORDER.filter((name) => name !== "py__*"));
  });

  it("a second send while the first turn streams aborts the first", async () => {
    const id = await createConversation();
    await addScripts([
      { ...mainScript({ text: "第一段" }, { hang: 20_000 }), match: { lastUserContains: "第一条" } },
      { ...mainScript({ text: "第二个回答" }, { stop: "stop" }), match: { lastUserContains: "第二条" } },
    ]);
    const first = turn(id, "第一条");
    await vi.waitFor(() => expect(getStreamState(id).stats?.chars).toBe(3), { timeout: 15_000 });
    const second = turn(id, "第二条");
    await Promise.all([first, second]);

    // The first turn keeps its answer so far, before the second message.
    const rows = await readMessages(id);
    expect(rows.map((r) => [r.position, r.role, r.content])).toEqual([
      [0, "user", "第一条"],
      [1, "assistant", "第一段"],
      [2, "user", "第二条"],
      [3, "assistant", "第二个回答"],
    ]);
    expect((await marks(id)).map(([, m]) => m)).toEqual([{ turn: "stopped" }, { interrupted: true }, null, null]);
    const state = getStreamState(id);
    expect(state).toMatchObject({ isSending: false, streaming: false, error: null });
    expect(state.stats?.stopReason).toBe("stop");
    await vi.waitFor(async () => expect((await requests(STREAM))[0]!.disconnected).toBe(true));
  });

  it.each([
    ["test-small", true],
    ["deepseek-v4-flash", false],
  ])("sends a read image to %s as an image block only when it has vision", async (model, vision) => {
    const home = requireHosts().home;
    const folder = join(home, "Documents", "kelvro", "itest-attachments");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "pic.png"), PNG);
    const attachments = [
      { name: "pic.png", ext: "png", absPath: join(folder, "pic.png") },
      { name: "gone.jpg", ext: "jpg", absPath: join(folder, "gone.jpg") },
      { name: "notes.txt", ext: "txt", absPath: join(folder, "notes.txt") },
    ];
    const warn = vi.spyOn(console, "warn");
    const blockLists: string[][] = [];
    setChatTurnHooks({
      buildAttachmentBlock: (list, supportsVision) => {
        blockLists.push([...list.map((a) => a.name), String(supportsVision)]);
        return "【附件】\n";
      },
    });
    const id = await createConversation();
    await turn(id, "看图", { attachments, settings: { model, reasoningEffort: "off" } });

    expect(warn).toHaveBeenCalledWith(`[chat] 读图片失败:${join(folder, "gone.jpg")}`, expect.anything());
    const image = { type: "image", source: { type: "base64", media_type: "image/png", data: PNG.toString("base64") } };
    const [user] = await readMessages(id);
    expect(user!.content).toBeNull();
    expect(JSON.parse(user!.contentBlocksJson!)).toEqual([{ type: "text", text: "看图" }, image]);
    expect(JSON.parse(user!.attachmentsJson!)).toEqual([attachments[2]]);
    // Every image, the unreadable one included, is listed in the attachment block.
    expect(blockLists).toEqual([["pic.png", "gone.jpg", "notes.txt", String(vision)]]);

    const block = blocksFor(id).blocks[0]!;
    expect(block).toMatchObject({ kind: "user", images: [{ mediaType: "image/png", name: "pic.png" }], files: [attachments[2]] });
    const [body] = await mainRequests();
    const sent = body!.messages.at(-1)!;
    if (vision) expect(sent).toEqual({ role: "user", contentBlocks: [{ type: "text", text: "【附件】\n看图" }, image] });
    else expect(sent).toEqual({ role: "user", content: "【附件】\n看图" });

    // The next turn sends the earlier message as stored: its image only through the stored blocks.
    await turn(id, "还有呢", { settings: { model, reasoningEffort: "off" } });
    const later = (await mainRequests())[1]!;
    expect(later.messages[0]).toEqual({ role: "user", contentBlocks: [{ type: "text", text: "看图" }, image] });
    expect(later.messages.at(-1)).toEqual({ role: "user", content: "还有呢" });
  });

  it("shows a stream error, runs the title job for a new conversation and skips the memory jobs", async () => {
    const titles: string[] = [];
    const generateTitle = vi.fn(async ({ messages: list }: { messages: readonly { role: string }[] }) => {
      titles.push(list.map((m) => m.role).join(","));
      return "繁忙测试";
    });
    const startMemoryJobs = vi.fn();
    const turnsDone = vi.fn();
    setChatTurnHooks({ generateTitle, startMemoryJobs });
    const id = await createConversation();
    await turn(id, "/error overloaded 服务繁忙", { onTurnDone: turnsDone });

    expect(getStreamState(id)).toMatchObject({ error: "[overloaded] 服务繁忙", isSending: false, streaming: false });
    await vi.waitFor(async () => expect((await conversationRow(id)).title).toBe("繁忙测试"));
    await vi.waitFor(() => expect(turnsDone).toHaveBeenCalledTimes(2));
    expect(titles).toEqual(["user"]);
    expect(startMemoryJobs).not.toHaveBeenCalled();
    // What the answer had shown before the error is kept, marked cut short.
    const shown = blocksFor(id).blocks;
    expect(shown.map((b) => b.kind)).toEqual(["user", "text", "notice", "error"]);
    expect(shown[2]).toMatchObject({ kind: "notice", text: "已中断" });
    expect(await marks(id)).toEqual([
      ["user", { turn: "failed" }],
      ["assistant", { interrupted: true }],
    ]);
    expect((await readMessages(id))[1]!.content).toBe("演示一个流中错误……");

    // A turn that ends well starts the memory jobs from this turn's user message.
    await turn(id, "再来一次");
    expect(startMemoryJobs).toHaveBeenCalledTimes(1);
    const args = startMemoryJobs.mock.calls[0]![0] as { baseIndex: number; messages: { role: string; content: unknown }[] };
    expect(args.baseIndex).toBe(2);
    expect(args.messages.map((m) => m.role)).toEqual(["user", "assistant", "user", "assistant"]);
    expect(args.messages[2]!.content).toBe("再来一次");
    // The title is no longer "新对话": no second title job.
    expect(generateTitle).toHaveBeenCalledTimes(1);
  });

  it("an abort before any message keeps the send time as updated_at", async () => {
    const startMemoryJobs = vi.fn();
    setChatTurnHooks({ startMemoryJobs });
    const id = await createConversation();
    await addScripts(mainScript({ hang: 20_000 }));
    // What the view and the list of conversations are told: a run with no answer yet is still
    // told to the end, and its running mark is taken off.
    const told: boolean[] = [];
    const stopTelling = subscribeStreamState(() => told.push(getStreamState(id).isSending));
    const running = turn(id, "等一下");
    await vi.waitFor(() => expect(getStreamState(id).streaming).toBe(true), { timeout: 15_000 });
    await vi.waitFor(async () => expect(await requests(STREAM)).toHaveLength(1), { timeout: 15_000 });
    cancelTurn(id);
    await running;
    stopTelling();
    expect(told.at(-1)).toBe(false);
    expect(streamingConversations().has(id)).toBe(false);

    const rows = await readMessages(id);
    expect(rows.map((r) => r.role)).toEqual(["user"]);
    expect((await conversationRow(id)).updatedAt).toBe(rows[0]!.createdAt);
    expect(getStreamState(id)).toMatchObject({ isSending: false, streaming: false });
    expect(startMemoryJobs).not.toHaveBeenCalled();
  });

  it("a failing working folder ends the turn with its message and keeps the user message", async () => {
    const file = join(requireHosts().home, "Documents", "kelvro", "itest-not-a-folder");
    mkdirSync(join(file, ".."), { recursive: true });
    writeFileSync(file, "x");
    const id = await createConversation("新对话", join(file, "work"));
    await turn(id, "你好");
    const rows = await readMessages(id);
    expect(rows.map((r) => r.role)).toEqual(["user"]);
    expect(getStreamState(id).error).toBeTruthy();
    expect(getStreamState(id)).toMatchObject({ isSending: false, streaming: false });
    expect(await mainRequests()).toHaveLength(0);
  });

  it("a stop while the user message is still being written keeps the message, marked stopped, and asks no model", async () => {
    const id = await createConversation();
    await addScripts(mainScript({ text: "不该发出" }, { stop: "stop" }));
    // Every write of the conversation waits behind this one until the gate opens.
    const held = gate();
    void queueWrite(id, () => held.promise);
    const running = turn(id, "先别发");
    await vi.waitFor(() => expect(blocksFor(id).blocks[0]).toMatchObject({ kind: "user" }), { timeout: 15_000 });
    cancelTurn(id);
    held.open();
    await running;

    expect(await marks(id)).toEqual([["user", { turn: "stopped" }]]);
    expect((await readMessages(id))[0]!.content).toBe("先别发");
    expect(await mainRequests()).toHaveLength(0);
    expect(getStreamState(id)).toMatchObject({ isSending: false, streaming: false, error: null });
  });

  it("a user message that cannot be stored ends the turn with the error before the model is asked", async () => {
    const id = await createConversation();
    await addScripts(mainScript({ text: "不该发出" }, { stop: "stop" }));
    // The conversation's row is gone, so the message's insert fails on its reference to it.
    await db.delete(conversations).where(eq(conversations.id, id));
    await turn(id, "存不下");

    expect(getStreamState(id).error).toMatch(/FOREIGN KEY/i);
    expect(getStreamState(id)).toMatchObject({ isSending: false, streaming: false });
    expect(await readMessages(id)).toEqual([]);
    expect(await mainRequests()).toHaveLength(0);
  });

  it("later turns send earlier user messages as stored; a reopened conversation estimates its tokens", async () => {
    const id = await createConversation();
    const item: MentionRef = { kind: "item", itemId: "item_9", name: "合同" };
    const typed = `读 ${mentionToken(item)}`;
    setChatTurnHooks({ buildAttachmentBlock: () => "【附件】\n" });
    await turn(id, typed, {
      mentions: [item],
      attachments: [{ name: "a.md", ext: "md", absPath: "/tmp/a.md" }],
    });
    await turn(id, "继续");
    const bodies = await mainRequests();
    // The tools' definitions reach the model whole at every turn (the host keeps them after the first).
    expect(bodies[0]!.tools!.map((t) => t.name)).toContain("get_current_time");
    expect(bodies[1]!.tools).toEqual(bodies[0]!.tools);
    expect(bodies[1]!.messages.map((m) => [m.role, m.content])).toEqual([
      ["user", typed],
      ["assistant", expect.any(String)],
      ["user", "继续"],
    ]);

    const rows = await readMessages(id);
    const history = rows.map(rowToMessage);
    await db.update(conversations).set({ lastTurnInputTokens: 0 }).where(eq(conversations.id, id));
    const chars = rows.reduce((n, r) => n + (r.content?.length ?? 0), 0);
    expect((await reopenedStats(id, history, null))?.inputTokens).toBe(Math.round(chars / 4));
    await db.update(conversations).set({ lastTurnInputTokens: 4321 }).where(eq(conversations.id, id));
    expect(await reopenedStats(id, history, { chars: 7, stopReason: "stop" })).toEqual({ chars: 7, stopReason: "stop", inputTokens: 4321 });
    expect(await reopenedStats(id, [], null)).toBeNull();
  });

  it.each<[string, number[], number]>([
    ["none", [], 1],
    ["1..3", [1, 2, 3], 4],
    ["a gap", [7], 8],
    ["a zero", [0, 1], 3],
  ])("persists citations (%s) and sets next_citation_id", async (_name, ids, next) => {
    const id = await createConversation();
    const store = new CitationStore(99);
    for (const n of ids) store.register({ id: n, title: `t${n}`, source: `s${n}`, snippet: "", ...(n === 1 ? { relevance: 0.5, toolUseId: "call_1" } : {}) });
    await persistCitationStore(id, store);
    expect((await conversationRow(id)).nextCitationId).toBe(next);
    const loaded = await loadCitationStore(id);
    expect(loaded.nextId).toBe(next);
    expect(loaded.all.map((c) => c.id).sort((a, b) => a - b)).toEqual([...ids].sort((a, b) => a - b));
    if (ids.includes(1)) expect(loaded.get(1)).toEqual({ id: 1, title: "t1", source: "s1", snippet: "", relevance: 0.5, toolUseId: "call_1" });
    if (ids.includes(7)) expect(loaded.get(7)).toEqual({ id: 7, title: "t7", source: "s7", snippet: "" });
  });

  it("keeps the answer in one row while it streams, which the finished message takes over; the next answer gets a row of its own", async () => {
    const id = await createConversation();
    await addScripts([
      mainScript({ reasoning: "想" }, { text: "开头的一段" }, { text: "以及结尾" }, { stop: "stop" }),
      mainScript({ text: "第二轮" }, { text: "说完" }, { stop: "stop" }),
    ]);
    const firstHalf = holdAfterText("开头的一段");
    const running = turn(id, "讲讲");
    // While the rest of the answer is held back, the part shown so far is stored, marked cut short.
    await vi.waitFor(
      async () => {
        const rows = await readMessages(id);
        expect(rows.map((r) => [r.role, r.content, r.reasoningContent])).toEqual([
          ["user", "讲讲", null],
          ["assistant", "开头的一段", "想"],
        ]);
        expect(await marks(id)).toEqual([
          ["user", { turn: "pending" }],
          ["assistant", { interrupted: true }],
        ]);
      },
      { timeout: 15_000, interval: 200 },
    );
    firstHalf();
    await running;
    const rows = await readMessages(id);
    expect(rows.map((r) => [r.position, r.role, r.content])).toEqual([
      [0, "user", "讲讲"],
      [1, "assistant", "开头的一段以及结尾"],
    ]);
    expect(rows[1]!.id).toMatch(/^msg_\d+_[0-9a-f]{4}$/);
    expect(await marks(id)).toEqual([
      ["user", null],
      ["assistant", null],
    ]);

    const secondHalf = holdAfterText("第二轮");
    const second = turn(id, "再讲");
    await vi.waitFor(async () => expect((await readMessages(id)).map((r) => r.content)).toEqual(["讲讲", "开头的一段以及结尾", "再讲", "第二轮"]), {
      timeout: 15_000,
      interval: 200,
    });
    secondHalf();
    await second;
    expect((await readMessages(id)).map((r) => [r.position, r.content])).toEqual([
      [0, "讲讲"],
      [1, "开头的一段以及结尾"],
      [2, "再讲"],
      [3, "第二轮说完"],
    ]);
  });

  it("a stop keeps what arrived as the answer, marked cut short, with no error; the user message is marked stopped", async () => {
    const startMemoryJobs = vi.fn();
    setChatTurnHooks({ startMemoryJobs });
    const id = await createConversation();
    await addScripts(mainScript({ reasoning: "先想一下" }, { text: "写到一半的" }, { text: "回答" }, { hang: 20_000 }));
    const running = turn(id, "慢慢说");
    await vi.waitFor(() => expect(getStreamState(id).stats?.chars).toBe(7), { timeout: 15_000 });
    cancelTurn(id);
    await running;

    const rows = await readMessages(id);
    expect(rows.map((r) => [r.role, r.content, r.reasoningContent])).toEqual([
      ["user", "慢慢说", null],
      ["assistant", "写到一半的回答", "先想一下"],
    ]);
    expect(await marks(id)).toEqual([
      ["user", { turn: "stopped" }],
      ["assistant", { interrupted: true }],
    ]);
    expect(getStreamState(id)).toMatchObject({ error: null, isSending: false, streaming: false });
    expect(getStreamState(id).stats?.stopReason).toBe("cancelled");
    expect(blocksFor(id).blocks.map((b) => b.kind)).toEqual(["user", "thinking", "text", "notice"]);
    expect(startMemoryJobs).not.toHaveBeenCalled();

    // The next turn sends the kept answer as the assistant's.
    await turn(id, "继续");
    const later = (await mainRequests()).at(-1)!;
    expect(later.messages.map((m) => [m.role, m.content])).toEqual([
      ["user", "慢慢说"],
      ["assistant", "写到一半的回答"],
      ["user", "继续"],
    ]);
    expect((await marks(id)).slice(2)).toEqual([
      ["user", null],
      ["assistant", null],
    ]);
  });

  it.each<[string, (entered: () => void, wait: Promise<void>) => Partial<ChatTurnHooks>]>([
    ["the sidecar start", (entered, wait) => ({ getSidecarTools: () => (entered(), wait.then(() => [])) })],
    ["the file-history snapshot", (entered, wait) => ({ takeFileHistorySnapshot: () => (entered(), wait) })],
    ["the project instructions", (entered, wait) => ({ loadProjectInstructions: () => (entered(), wait.then(() => null)) })],
  ])("a stop during %s ends the turn as a stop at once: the message stays, nothing streams, no error", async (_name, hooks) => {
    const id = await createConversation();
    const reached = gate();
    const slow = gate();
    setChatTurnHooks(hooks(() => reached.open(), slow.promise));
    const running = turn(id, "准备中就停");
    await reached.promise;
    expect(getStreamState(id).isSending).toBe(true);
    cancelTurn(id);
    await running;
    slow.open();

    expect(await marks(id)).toEqual([["user", { turn: "stopped" }]]);
    expect(await mainRequests()).toHaveLength(0);
    expect(getStreamState(id)).toMatchObject({ error: null, isSending: false, streaming: false });
    expect(getStreamState(id).stats?.stopReason).toBe("cancelled");
    const shown = blocksFor(id).blocks;
    expect(shown.map((b) => b.kind)).toEqual(["user", "notice"]);
    expect(shown[1]).toMatchObject({ text: "已中断" });
  });

  it("a failed turn marks its message; run again, it reuses the stored message with its files and mentions, drops what the failed turn left, and succeeds", async () => {
    const blockLists: string[][] = [];
    setChatTurnHooks({
      createLibraryRepository: () => ({ getItem: async () => null, getExtractedText: async () => null, listItems: async () => [] }),
      buildAttachmentBlock: (list) => {
        blockLists.push(list.map((a) => a.name));
        return "【附件】\n";
      },
    });
    const id = await createConversation();
    const item: MentionRef = { kind: "item", itemId: "item_r", name: "合同" };
    const typed = `读 ${mentionToken(item)}`;
    const files = [{ name: "a.md", ext: "md", absPath: "/tmp/a.md" }];
    // The failed turn calls a tool first, then its second step fails.
    await addScripts([
      mainScript({ tool_call: { id: "call_t", name: "get_current_time", argumentsPartial: "{}" } }, { stop: "tool_calls" }),
      mainScript({ error: { code: "overloaded", message: "服务繁忙" } }),
    ]);
    await turn(id, typed, { mentions: [item], attachments: files });
    expect(getStreamState(id).error).toBe("[overloaded] 服务繁忙");
    expect(await marks(id)).toEqual([
      ["user", { turn: "failed" }],
      ["assistant", [expect.objectContaining({ id: "call_t" })]],
      ["tool", null],
    ]);
    expect(blocksFor(id).blocks[0]).toMatchObject({ kind: "user", failed: true });

    const rows = await readMessages(id);
    expect(retryRequest(rows, rows[1]!.id)).toBeNull();
    const again = retryRequest(rows, rows[0]!.id)!;
    expect(again).toMatchObject({ text: typed, mentions: [item], attachments: files });
    let errorAtStart: string | null = "unset";
    const unsubscribe = subscribeStreamState(() => {
      if (errorAtStart === "unset" && getStreamState(id).isSending) errorAtStart = getStreamState(id).error;
    });
    await runChatTurn({ conversationId: id, settings: { model: "test-small", reasoningEffort: "off" }, ...again });
    unsubscribe();

    expect(errorAtStart).toBeNull();
    expect(getStreamState(id).error).toBeNull();
    const after = await readMessages(id);
    expect(after.map((r) => [r.position, r.role, r.id])).toEqual([
      [0, "user", rows[0]!.id],
      [1, "assistant", expect.any(String)],
    ]);
    expect(after[0]).toMatchObject({ content: typed, attachmentsJson: JSON.stringify(files), toolCallsJson: null });
    const sent = (await mainRequests()).at(-1)!;
    expect(sent.messages).toHaveLength(1);
    expect(sent.messages[0]!.content).toMatch(/^【附件】\n【已附加资料】[\s\S]*读 @合同$/);
    expect(blockLists).toEqual([["a.md"], ["a.md"]]);
    expect(blocksFor(id).blocks.map((b) => b.kind)).toEqual(["user", "text", "notice"]);
    expect(blocksFor(id).blocks[0]).toMatchObject({ failed: false });
  });

  it("after each turn, the rows from the last known user message on with those before it kept are the rows a full read gives", async () => {
    const id = await createConversation();
    const readAfterTurn = async (known: MessageRow[]) => expect(await readMessagesAfterTurn(id, known)).toEqual(await readMessages(id));
    // The first turn of a new conversation.
    let known = await readMessages(id);
    await addScripts(mainScript({ text: "第一答" }, { stop: "stop" }));
    await turn(id, "第一问");
    await readAfterTurn(known);
    // A turn after a stored one: it calls a tool, then fails and marks its message.
    known = await readMessages(id);
    await addScripts([
      mainScript({ tool_call: { id: "call_k", name: "get_current_time", argumentsPartial: "{}" } }, { stop: "tool_calls" }),
      mainScript({ error: { code: "overloaded", message: "服务繁忙" } }),
    ]);
    await turn(id, "第二问");
    await readAfterTurn(known);
    // That turn run again: what it left goes and its message is marked again.
    known = await readMessages(id);
    const again = retryRequest(known, known.findLast((r) => r.role === "user")!.id)!;
    await addScripts(mainScript({ text: "重来的回答" }, { stop: "stop" }));
    await runChatTurn({ conversationId: id, settings: { model: "test-small", reasoningEffort: "off" }, ...again });
    await readAfterTurn(known);
    expect((await readMessages(id)).map((r) => [r.role, r.content])).toEqual([
      ["user", "第一问"],
      ["assistant", "第一答"],
      ["user", "第二问"],
      ["assistant", "重来的回答"],
    ]);
  });

  it("the title is made from the user's own words, and never replaces a name the user gave meanwhile", async () => {
    const asked = gate<{ role: string; content: unknown }[]>();
    const answer = gate<string>();
    setChatTurnHooks({
      buildAttachmentBlock: () => "【已附加文件 — 测试】\n- a.md\n【/已附加文件】\n\n",
      generateTitle: ({ messages: list }) => {
        asked.open(list.map((m) => ({ role: m.role, content: m.content })));
        return answer.promise;
      },
    });
    const id = await createConversation();
    const item: MentionRef = { kind: "item", itemId: "item_t", name: "合同" };
    const turnsDone = vi.fn();
    await turn(id, `帮我看 ${mentionToken(item)}`, {
      mentions: [item],
      attachments: [{ name: "a.md", ext: "md", absPath: "/tmp/a.md" }],
      onTurnDone: turnsDone,
    });
    const list = await asked.promise;
    expect(list[0]).toEqual({ role: "user", content: "帮我看 @合同" });

    await renameConversation(id, "我起的名字");
    answer.open("模型的标题");
    // The job refreshes the page once more after its write.
    await vi.waitFor(() => expect(turnsDone).toHaveBeenCalledTimes(2));
    expect((await conversationRow(id)).title).toBe("我起的名字");

    // Over the default title it is written.
    const other = await createConversation();
    const second = gate<string>();
    setChatTurnHooks({ generateTitle: () => second.promise });
    await turn(other, "第二个对话");
    second.open("第二个标题");
    await vi.waitFor(async () => expect((await conversationRow(other)).title).toBe("第二个标题"));
  });

  it("memory extraction after a summary inside the turn starts at this turn's user message", async () => {
    const startMemoryJobs = vi.fn();
    setChatTurnHooks({ startMemoryJobs });
    const id = await createConversation();
    // Twelve earlier messages.
    await db.insert(messages).values(
      Array.from({ length: 12 }, (_, i) => ({
        id: `msg_${1000 + i}_hist${String(i).padStart(2, "0")}`,
        conversationId: id,
        position: i,
        role: i % 2 === 0 ? "user" : "assistant",
        content: `早先的第 ${i + 1} 条消息`,
        createdAt: 1000 + i,
      })),
    );
    // The first step reports 95 % of the 10 000-token window: the next step summarizes first.
    await addScripts([
      mainScript(
        { tool_call: { id: "call_m", name: "get_current_time", argumentsPartial: "{}" } },
        { usage: { inputTokens: 9500, outputTokens: 5 } },
        { stop: "tool_calls" },
      ),
      mainScript({ text: "记住了" }, { stop: "stop" }),
    ]);
    await turn(id, "我喜欢简洁的回答");
    expect(getStreamState(id).error).toBeNull();
    expect(blocksFor(id).blocks.some((b) => b.kind === "notice" && b.text.startsWith("已总结早期对话"))).toBe(true);

    expect(startMemoryJobs).toHaveBeenCalledTimes(1);
    const args = startMemoryJobs.mock.calls[0]![0] as { baseIndex: number; messages: { role: string; content: unknown }[] };
    // The summary and the ten messages it kept, then the last answer.
    expect(args.messages).toHaveLength(12);
    expect(args.messages[0]!.role).toBe("system");
    expect(args.messages[args.baseIndex]).toMatchObject({ role: "user", content: "我喜欢简洁的回答" });
    expect(args.messages.slice(args.baseIndex).map((m) => m.role)).toEqual(["user", "assistant", "tool", "assistant"]);
  });

  it("citations are replaced in one transaction: a failing write keeps the stored ones", async () => {
    const id = await createConversation();
    const store = new CitationStore(1);
    store.register({ id: 1, title: "t1", source: "s1", snippet: "" });
    store.register({ id: 2, title: "t2", source: "s2", snippet: "" });
    await persistCitationStore(id, store);
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);

    const broken = new CitationStore(1);
    broken.register({ id: 1, title: "新的", source: "s", snippet: "" });
    broken.register({ id: 3, title: null as unknown as string, source: "s3", snippet: "" });
    await persistCitationStore(id, broken);

    expect(error).toHaveBeenCalledWith("[chat] persistCitationStore 失败:", expect.anything());
    const stored = await db.select().from(citations).where(eq(citations.conversationId, id));
    expect(stored.map((c) => [c.citationId, c.title]).sort()).toEqual([
      [1, "t1"],
      [2, "t2"],
    ]);
    expect((await conversationRow(id)).nextCitationId).toBe(3);
  });
});
