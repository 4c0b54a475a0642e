// The conversation store and the working-directory locator against the real
// host: its SQL service with the real migrations, its path and file services,
// and its folder grant.
import { asc, eq } from "drizzle-orm";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fs } from "../platform";
import { DbHandle, openDatabase } from "../shell/db/handle";
import { citations, conversations, fileHistorySnapshots, messages } from "../shell/db/schema";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import {
  branchConversation,
  createConversation,
  deleteConversation,
  getConversationState,
  renameConversation,
  resetConversationStoreForTests,
  selectConversation,
  setConversationDeletionHooks,
  truncateFromMessage,
} from "./conversation_store";
import { WorkdirLocator } from "../engine/workdir";
import { uniqueId as uid } from "../test/unique_id";

const enabled = integrationHosts() !== null;
const db = DbHandle;

/** The ids of `ids` in the order the store's list holds them (other test files share the database). */
function listOrder(...ids: string[]): string[] {
  return getConversationState()
    .conversations.map((c) => c.id)
    .filter((id) => ids.includes(id));
}

type MessageRow = typeof messages.$inferInsert;

/** The optional message columns, as a row without them reads back. */
const EMPTY_MESSAGE_COLUMNS = {
  content: null,
  contentBlocksJson: null,
  attachmentsJson: null,
  reasoningContent: null,
  toolCallId: null,
  toolCallsJson: null,
};

function message(conversationId: string, position: number, role: string, fields: Partial<MessageRow> = {}): MessageRow {
  return { id: uid("msg"), conversationId, position, role, content: `第 ${position} 条`, createdAt: 10 + position, ...fields };
}

async function messagesOf(conversationId: string) {
  return db.select().from(messages).where(eq(messages.conversationId, conversationId)).orderBy(asc(messages.position));
}

describe.skipIf(!enabled)(`conversation store through the host${skipReason()}`, () => {
  let clock = 0;
  /** A time that only moves forward, ahead of every other test file's rows. */
  function tick(): number {
    clock += 1_000;
    vi.setSystemTime(clock);
    return clock;
  }

  beforeAll(async () => {
    await openDatabase();
    clock = Date.now() + 86_400_000;
  });
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    resetConversationStoreForTests();
  });
  afterEach(() => {
    setConversationDeletionHooks();
    vi.useRealTimers();
  });

  it("creates and renames: the newest or last renamed first, times and folder stored", async () => {
    const t1 = tick();
    const a = await createConversation();
    const t2 = tick();
    const b = await createConversation("第二个", "/tmp/kelvro-itest-folder");
    expect(listOrder(a, b)).toEqual([b, a]);
    expect(getConversationState()).toMatchObject({ activeId: b, pendingNew: false });
    expect(await db.select().from(conversations).where(eq(conversations.id, a)).get()).toMatchObject({
      title: "新对话",
      createdAt: t1,
      updatedAt: t1,
      workdirPath: null,
    });
    expect((await db.select().from(conversations).where(eq(conversations.id, b)).get())?.workdirPath).toBe("/tmp/kelvro-itest-folder");

    const t3 = tick();
    await renameConversation(a, "改名了");
    expect(listOrder(a, b)).toEqual([a, b]);
    expect(getConversationState().conversations.find((c) => c.id === a)).toEqual({
      id: a,
      title: "改名了",
      createdAt: t1,
      updatedAt: t3,
      workdirPath: null,
    });
    expect(getConversationState().conversations.find((c) => c.id === b)?.updatedAt).toBe(t2);
  });

  it("deletes a conversation with its messages, citations and snapshots, and clears the active id", async () => {
    tick();
    const doomed = await createConversation("要删的");
    const kept = await createConversation("留下的");
    await db.insert(messages).values([message(doomed, 0, "user"), message(doomed, 1, "assistant"), message(kept, 0, "user")]);
    await db.insert(citations).values({ citationId: 1, conversationId: doomed, title: "t", source: "s", snippet: "x" });
    await db.insert(fileHistorySnapshots).values({ conversationId: doomed, messageId: "m", backupsJson: "{}", timestamp: 1 });
    const released: string[] = [];
    setConversationDeletionHooks({ deleteFileHistoryBackups: async () => undefined, releaseFileHistory: (id) => released.push(id) });
    selectConversation(doomed);

    await deleteConversation(doomed);

    expect(await db.select().from(conversations).where(eq(conversations.id, doomed))).toEqual([]);
    expect(await messagesOf(doomed)).toEqual([]);
    expect(await db.select().from(citations).where(eq(citations.conversationId, doomed))).toEqual([]);
    expect(await db.select().from(fileHistorySnapshots).where(eq(fileHistorySnapshots.conversationId, doomed))).toEqual([]);
    expect(await messagesOf(kept)).toHaveLength(1);
    expect(getConversationState().activeId).toBeNull();
    expect(listOrder(doomed, kept)).toEqual([kept]);
    expect(released).toEqual([doomed]);
  });

  it("truncates from a user message: everything from it on goes, and its text comes back", async () => {
    tick();
    const conv = await createConversation();
    const other = await createConversation();
    const rows = [
      message(conv, 0, "user", { content: "第一个问题" }),
      message(conv, 1, "assistant"),
      message(conv, 2, "user", { content: null, contentBlocksJson: '[{"type":"text","text":"图"}]' }),
      message(conv, 3, "assistant"),
    ];
    await db.insert(messages).values([...rows, message(other, 0, "user")]);

    await expect(truncateFromMessage(conv, rows[1]!.id)).resolves.toBeNull();
    await expect(truncateFromMessage(conv, uid("msg"))).resolves.toBeNull();
    await expect(truncateFromMessage(other, rows[0]!.id)).resolves.toBeNull();
    expect(await messagesOf(conv)).toHaveLength(4);

    const t = tick();
    await expect(truncateFromMessage(conv, rows[2]!.id)).resolves.toBe("");
    expect((await messagesOf(conv)).map((m) => m.id)).toEqual([rows[0]!.id, rows[1]!.id]);
    expect(getConversationState().conversations.find((c) => c.id === conv)?.updatedAt).toBe(t);
    expect(listOrder(conv, other)).toEqual([conv, other]);

    await expect(truncateFromMessage(conv, rows[0]!.id)).resolves.toBe("第一个问题");
    expect(await messagesOf(conv)).toEqual([]);
    expect(await messagesOf(other)).toHaveLength(1);
  });

  it("branches: messages in order with new ids and citations are copied, the working folder is not", async () => {
    const hosts = requireHosts();
    const folder = `${hosts.home}/itest-projects/${uid("proj")}`;
    tick();
    const source = await createConversation("原对话", folder);
    await db
      .update(conversations)
      .set({ nextCitationId: 4, totalInputTokens: 900, totalOutputTokens: 80, totalCacheReadTokens: 7, lastTurnInputTokens: 321 })
      .where(eq(conversations.id, source));
    const original = [
      message(source, 0, "user", { attachmentsJson: '[{"name":"a.pdf","ext":"pdf","absPath":"/x/a.pdf"}]' }),
      message(source, 1, "assistant", { reasoningContent: "想一想", toolCallsJson: '[{"id":"call_1"}]', content: null }),
      message(source, 2, "tool", { toolCallId: "call_1", content: "结果" }),
      message(source, 3, "assistant", { contentBlocksJson: '[{"type":"text","text":"答"}]' }),
    ];
    // Stored out of order: the copy follows the positions.
    await db.insert(messages).values([original[2]!, original[0]!, original[3]!, original[1]!]);
    const sourceCitations = [
      { citationId: 1, conversationId: source, title: "甲", source: "https://a", snippet: "片段", relevance: 0.75, toolUseId: "call_1" },
      { citationId: 3, conversationId: source, title: "乙", source: "library:item_1", snippet: "s", relevance: null, toolUseId: null },
    ];
    await db.insert(citations).values(sourceCitations);

    const t = tick();
    const branch = await branchConversation(source);
    expect(branch).toMatch(/^conv_\d+_[0-9a-z]{6}$/);
    expect(getConversationState().activeId).toBe(branch);
    expect(listOrder(source, branch!)).toEqual([branch, source]);
    expect(await db.select().from(conversations).where(eq(conversations.id, branch!)).get()).toMatchObject({
      title: "原对话(分支)",
      createdAt: t,
      updatedAt: t,
      nextCitationId: 4,
      workdirPath: null,
      totalInputTokens: 0,
      totalOutputTokens: 0,
      totalCacheReadTokens: 0,
      lastTurnInputTokens: 0,
    });

    const copies = await messagesOf(branch!);
    expect(copies.map((m) => m.position)).toEqual([0, 1, 2, 3]);
    for (const [i, copy] of copies.entries()) {
      expect(copy.id).toMatch(/^msg_\d+_[0-9a-z]{6}$/);
      expect(copy).toEqual({ ...EMPTY_MESSAGE_COLUMNS, ...original[i], id: copy.id, conversationId: branch, createdAt: t });
    }
    expect(new Set(copies.map((m) => m.id)).size).toBe(4);
    expect(await db.select().from(citations).where(eq(citations.conversationId, branch!)).orderBy(asc(citations.citationId))).toEqual(
      sourceCitations.map((c) => ({ ...c, conversationId: branch })),
    );
    expect(await messagesOf(source)).toHaveLength(4);

    // The source works in its chosen folder (granted and created), the branch in its own.
    const locator = new WorkdirLocator("itest-user");
    await expect(locator.ensureWorkdir(source)).resolves.toBe(folder);
    await expect(fs.exists(folder)).resolves.toBe(true);
    const own = await locator.ensureWorkdir(branch!);
    expect(own).toMatch(new RegExp(`/kelvro/users/itest-user/conversations/${branch}$`));
    await expect(fs.exists(own)).resolves.toBe(true);
    await expect(locator.resolveInWorkdir(branch!, "sub/../a.txt")).resolves.toBe(`${own}/a.txt`);
    await expect(locator.resolveInWorkdir(branch!, "../x")).resolves.toBeNull();
    await expect(locator.resolveInWorkdir(source, ".")).resolves.toBe(folder);

    await expect(branchConversation(uid("conv"))).resolves.toBeNull();
  });
});

