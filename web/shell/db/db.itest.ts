// The database handle against the real host: the SQL service of kelvro-headless
// with the real migrations, reached over the host's IPC.
import { and, asc, eq, sql } from "drizzle-orm";
import { beforeAll, describe, expect, it } from "vitest";
import { integrationHosts, skipReason } from "../../test/hosts";
import { DbHandle, nextMessagePosition, openDatabase } from "./handle";
import {
  agentTasks,
  citations,
  conversations,
  diagrams,
  fileHistorySnapshots,
  knowledgeChunks,
  knowledgeExtractedTexts,
  knowledgeItems,
  memories,
  messages,
  spaces,
} from "./schema";
import { uniqueId as uid } from "../../test/unique_id";

const enabled = integrationHosts() !== null;
const db = DbHandle;

async function newConversation(id = uid("conv")): Promise<string> {
  await db.insert(conversations).values({ id, createdAt: 1, updatedAt: 1 });
  return id;
}

function message(conversationId: string, position: number) {
  return { id: uid("msg"), conversationId, position, role: "user", content: `第 ${position} 条`, createdAt: position };
}

async function newMemory(embedding: Uint8Array | null = null): Promise<string> {
  const id = uid("mem");
  await db.insert(memories).values({
    id,
    name: "n",
    description: "d",
    type: "user",
    content: "c",
    createdAt: 1,
    updatedAt: 1,
    embedding,
  });
  return id;
}

async function readMemoryEmbedding(id: string) {
  const row = await db.select({ embedding: memories.embedding }).from(memories).where(eq(memories.id, id)).get();
  return row?.embedding;
}

describe.skipIf(!enabled)(`database through the host${skipReason()}`, () => {
  beforeAll(async () => {
    await openDatabase();
  });

  describe("defaults", () => {
    it("fills the defaults of a conversation inserted with only id and times, through the builder and in the database", async () => {
      const built = await newConversation();
      const bare = uid("conv");
      // Straight to the database: only the three columns, so its own defaults apply.
      await db.run(sql`insert into conversations (id, created_at, updated_at) values (${bare}, 1, 2)`);
      for (const id of [built, bare]) {
        const row = await db.select().from(conversations).where(eq(conversations.id, id)).get();
        expect(row).toMatchObject({
          id,
          title: "",
          totalInputTokens: 0,
          totalOutputTokens: 0,
          totalCacheReadTokens: 0,
          nextCitationId: 1,
          lastTurnInputTokens: 0,
          workdirPath: null,
        });
      }
    });

    it("fills the defaults of spaces, items, tasks and memories, flags read as booleans", async () => {
      const spaceId = uid("space");
      await db.run(sql`insert into spaces (id, name, created_at, updated_at) values (${spaceId}, 'S', 1, 1)`);
      const itemId = uid("item");
      await db.insert(knowledgeItems).values({
        id: itemId,
        spaceId,
        displayName: "a.pdf",
        blobHash: "h",
        mimeType: "application/pdf",
        sizeBytes: 3,
        createdAt: 1,
        updatedAt: 1,
      });
      const taskId = uid("task");
      await db.run(
        sql`insert into agent_tasks (id, conversation_id, subject, created_at, updated_at) values (${taskId}, 'c', 's', 1, 1)`,
      );
      const memId = await newMemory();

      expect(await db.select().from(spaces).where(eq(spaces.id, spaceId)).get()).toMatchObject({
        position: 0,
        isDefault: false,
        color: null,
      });
      expect(await db.select().from(knowledgeItems).where(eq(knowledgeItems.id, itemId)).get()).toMatchObject({
        summaryStatus: "pending",
        indexStatus: "pending",
        category: "library",
        aiSummary: null,
      });
      expect(await db.select().from(agentTasks).where(eq(agentTasks.id, taskId)).get()).toMatchObject({
        status: "pending",
        position: 0,
      });
      expect(await db.select().from(memories).where(eq(memories.id, memId)).get()).toMatchObject({
        pinned: false,
        embedding: null,
        filePath: null,
      });
      await db.update(memories).set({ pinned: true }).where(eq(memories.id, memId));
      expect((await db.select({ pinned: memories.pinned }).from(memories).where(eq(memories.id, memId)).get())?.pinned).toBe(true);
    });
  });

  describe("cascades", () => {
    it("deleting a conversation deletes its messages, citations, snapshots and diagrams, and leaves its tasks", async () => {
      const conv = await newConversation();
      const other = await newConversation();
      await db.insert(messages).values([message(conv, 0), message(conv, 1), message(other, 0)]);
      await db.insert(citations).values({ citationId: 1, conversationId: conv, title: "t", source: "s", snippet: "x", relevance: 0.5 });
      await db.insert(fileHistorySnapshots).values({ conversationId: conv, messageId: "m", backupsJson: "{}", timestamp: 1 });
      await db.insert(diagrams).values({
        id: uid("dia"),
        toolUseId: uid("tu"),
        conversationId: conv,
        specJson: "{}",
        baseSpecJson: "{}",
        createdAt: 1,
        updatedAt: 1,
      });
      const taskId = uid("task");
      await db.insert(agentTasks).values({ id: taskId, conversationId: conv, subject: "s", createdAt: 1, updatedAt: 1 });

      await db.delete(conversations).where(eq(conversations.id, conv));

      const count = async (table: typeof messages | typeof citations | typeof fileHistorySnapshots | typeof diagrams) =>
        (await db.select({ n: sql<number>`count(*)` }).from(table).where(eq(table.conversationId, conv)).get())?.n;
      expect(await count(messages)).toBe(0);
      expect(await count(citations)).toBe(0);
      expect(await count(fileHistorySnapshots)).toBe(0);
      expect(await count(diagrams)).toBe(0);
      expect(await db.select().from(agentTasks).where(eq(agentTasks.id, taskId))).toHaveLength(1);
      expect(await db.select().from(messages).where(eq(messages.conversationId, other))).toHaveLength(1);
    });

    it("deleting a Space empties its items' space; deleting an item deletes its text and chunks", async () => {
      const spaceId = uid("space");
      await db.insert(spaces).values({ id: spaceId, name: "S", createdAt: 1, updatedAt: 1 });
      const itemId = uid("item");
      await db.insert(knowledgeItems).values({
        id: itemId,
        spaceId,
        displayName: "a.md",
        blobHash: "h",
        mimeType: "text/markdown",
        sizeBytes: 1,
        createdAt: 1,
        updatedAt: 1,
      });
      await db.insert(knowledgeExtractedTexts).values({ itemId, content: "正文" });
      await db.insert(knowledgeChunks).values([
        { id: `${itemId}_chunk_0`, itemId, position: 0, content: "a", createdAt: 1 },
        { id: `${itemId}_chunk_1`, itemId, position: 1, content: "b", createdAt: 1 },
      ]);

      await db.delete(spaces).where(eq(spaces.id, spaceId));
      expect((await db.select().from(knowledgeItems).where(eq(knowledgeItems.id, itemId)).get())?.spaceId).toBeNull();

      await db.delete(knowledgeItems).where(eq(knowledgeItems.id, itemId));
      expect(await db.select().from(knowledgeExtractedTexts).where(eq(knowledgeExtractedTexts.itemId, itemId))).toEqual([]);
      expect(await db.select().from(knowledgeChunks).where(eq(knowledgeChunks.itemId, itemId))).toEqual([]);
    });

    it("refuses a second message at the same position with the service's text and stores nothing", async () => {
      const conv = await newConversation();
      await db.insert(messages).values(message(conv, 0));
      const duplicate = message(conv, 0);
      const err = await db
        .insert(messages)
        .values(duplicate)
        .then(() => null, (e: unknown) => e);
      expect(String(err)).toMatch(/UNIQUE constraint failed: messages\.conversation_id, messages\.position/);
      expect(await db.select().from(messages).where(eq(messages.id, duplicate.id))).toEqual([]);
    });

    it("refuses a message of a conversation that does not exist", async () => {
      const err = await db
        .insert(messages)
        .values(message(uid("missing"), 0))
        .then(() => null, (e: unknown) => e);
      expect(String(err)).toMatch(/FOREIGN KEY constraint failed/);
    });
  });

  describe("EmbeddingColumn", () => {
    const ONE = [0, 0, 128, 63];

    it("writes bytes and reads the same bytes back", async () => {
      const bytes = new Uint8Array([...ONE, 0, 0, 0, 192, 255, 0, 1, 2]);
      const id = await newMemory(bytes);
      expect(await readMemoryEmbedding(id)).toEqual(bytes);
      const chunkItem = uid("item");
      await db.insert(knowledgeItems).values({
        id: chunkItem,
        displayName: "x",
        blobHash: "h",
        mimeType: "text/plain",
        sizeBytes: 1,
        createdAt: 1,
        updatedAt: 1,
      });
      await db.insert(knowledgeChunks).values({ id: `${chunkItem}_chunk_0`, itemId: chunkItem, position: 0, content: "c", embedding: bytes, dim: 4, createdAt: 1 });
      const chunk = await db.select().from(knowledgeChunks).where(eq(knowledgeChunks.itemId, chunkItem)).get();
      expect(chunk?.embedding).toEqual(bytes);
      expect(chunk?.dim).toBe(4);
    });

    it("round-trips an empty vector and null", async () => {
      expect(await readMemoryEmbedding(await newMemory(new Uint8Array(0)))).toEqual(new Uint8Array(0));
      expect(await readMemoryEmbedding(await newMemory(null))).toBeNull();
    });

    it.each<[string, string]>([
      ["the JSON text of a list", "[0,0,128,63]"],
      ["standard base64", "AACAPw=="],
      ["URL-safe base64 without padding", "AACAPw"],
    ])("reads an embedding stored as %s", async (_name, text) => {
      const id = await newMemory();
      await db.run(sql`update memories set embedding = ${text} where id = ${id}`);
      expect(await readMemoryEmbedding(id)).toEqual(new Uint8Array(ONE));
    });

    it("reads URL-safe letters like the standard ones", async () => {
      const a = await newMemory();
      const b = await newMemory();
      await db.run(sql`update memories set embedding = ${"-_-_"} where id = ${a}`);
      await db.run(sql`update memories set embedding = ${"+/+/"} where id = ${b}`);
      expect(await readMemoryEmbedding(a)).toEqual(new Uint8Array([0xfb, 0xff, 0xbf]));
      expect(await readMemoryEmbedding(b)).toEqual(await readMemoryEmbedding(a));
    });

    it("fails the reading query on a text that is neither a JSON list nor base64", async () => {
      const id = await newMemory();
      await db.run(sql`update memories set embedding = ${"not base64!"} where id = ${id}`);
      await expect(readMemoryEmbedding(id)).rejects.toThrow();
      // The database is shared with the files that run later: the row must not reach their memory reads.
      await db.delete(memories).where(eq(memories.id, id));
    });
  });

  describe("queries", () => {
    it("nextMessagePosition gives 0 without messages and 5 after positions 0 to 4", async () => {
      const conv = await newConversation();
      await expect(nextMessagePosition(conv)).resolves.toBe(0);
      await db.insert(messages).values([0, 1, 2, 3, 4].map((p) => message(conv, p)));
      await expect(nextMessagePosition(conv)).resolves.toBe(5);
    });

    it("a get that finds no row gives no record, and a maximum over nothing gives null", async () => {
      expect(await db.select().from(conversations).where(eq(conversations.id, uid("none"))).get()).toBeUndefined();
      const row = await db
        .select({ last: sql<number | null>`max(${messages.position})` })
        .from(messages)
        .where(eq(messages.conversationId, uid("none")))
        .get();
      expect(row).toEqual({ last: null });
    });

    it("keeps both values of two joined columns of the same name", async () => {
      const conv = await newConversation();
      const first = message(conv, 0);
      await db.insert(messages).values([first, message(conv, 1)]);
      const rows = await db
        .select({ conversation: conversations.id, message: messages.id, position: messages.position })
        .from(messages)
        .innerJoin(conversations, eq(messages.conversationId, conversations.id))
        .where(and(eq(conversations.id, conv), eq(messages.position, 0)))
        .orderBy(asc(messages.position));
      expect(rows).toEqual([{ conversation: conv, message: first.id, position: 0 }]);
      const joined = await db
        .select()
        .from(messages)
        .innerJoin(conversations, eq(messages.conversationId, conversations.id))
        .where(eq(messages.id, first.id))
        .get();
      expect(joined?.messages.id).toBe(first.id);
      expect(joined?.conversations.id).toBe(conv);
    });

    it("runs relational queries of the schema", async () => {
      const conv = await newConversation();
      await db.insert(messages).values(message(conv, 0));
      const found = await db.query.conversations.findFirst({ where: eq(conversations.id, conv) });
      expect(found?.id).toBe(conv);
      expect(await db.query.conversations.findFirst({ where: eq(conversations.id, uid("none")) })).toBeUndefined();
    });

    it("updates in place and reports the statement's failure unchanged", async () => {
      const conv = await newConversation();
      await db.update(conversations).set({ title: "新标题", updatedAt: 9 }).where(eq(conversations.id, conv));
      expect((await db.select().from(conversations).where(eq(conversations.id, conv)).get())?.title).toBe("新标题");
      await expect(db.run(sql`select * from no_such_table`)).rejects.toMatch(/no such table: no_such_table/);
    });
  });

  describe("batches", () => {
    it("run as one transaction: results line up with the queries, and a failure in the middle leaves nothing", async () => {
      const conv = await newConversation();
      const [inserted, read, none] = await db.batch([
        db.insert(messages).values([message(conv, 0), message(conv, 1)]),
        db.select({ position: messages.position }).from(messages).where(eq(messages.conversationId, conv)).orderBy(asc(messages.position)),
        db.query.conversations.findFirst({ where: eq(conversations.id, uid("none")) }),
      ]);
      expect(inserted).toBeDefined();
      expect(read).toEqual([{ position: 0 }, { position: 1 }]);
      expect(none).toBeUndefined();

      const duplicate = message(conv, 0);
      const err = await db
        .batch([
          db.insert(messages).values(message(conv, 2)),
          db.insert(messages).values(duplicate),
          db.update(conversations).set({ title: "不应保存" }).where(eq(conversations.id, conv)),
        ])
        .then(() => null, (e: unknown) => e);
      expect(String(err)).toMatch(/^statement 2 of the batch: UNIQUE constraint failed: messages\.conversation_id, messages\.position/);
      const positions = await db.select({ position: messages.position }).from(messages).where(eq(messages.conversationId, conv));
      expect(positions.map((r) => r.position).sort()).toEqual([0, 1]);
      expect((await db.select().from(conversations).where(eq(conversations.id, conv)).get())?.title).toBe("");
    });
  });
});
