import { eq } from "drizzle-orm";
import { describe, expect, it, vi } from "vitest";
import { createDbHandle, createQueryExecutor, nextMessagePosition, type SqlDatabase } from "./handle";
import { conversations, memories } from "./schema";

/** A database that answers from a queue and records every statement. */
function fakeDatabase(answers: unknown[][][] = []) {
  const calls: Array<{ kind: "execute" | "select" | "batch"; query: string; values: unknown[] }> = [];
  const db: SqlDatabase = {
    execute: vi.fn(async (query: string, values: unknown[]) => {
      calls.push({ kind: "execute", query, values });
      return [1, 1];
    }),
    selectValues: vi.fn(async (query: string, values: unknown[]) => {
      calls.push({ kind: "select", query, values });
      return answers.shift() ?? [];
    }),
    batch: vi.fn(async (statements: Parameters<SqlDatabase["batch"]>[0]) => {
      calls.push({ kind: "batch", query: statements.map((s) => s.query).join("; "), values: statements.flatMap((s) => s.values) });
      return statements.map((s) => (s.kind === "select" ? { columns: [], rows: answers.shift() ?? [] } : [1, 1]));
    }),
  };
  return { db, calls };
}

describe("query executor", () => {
  it("answers by mode: run → no rows, all → every row, get → the first row or an empty list", async () => {
    const { db } = fakeDatabase([[["a"], ["b"]], [["a"], ["b"]], []]);
    const exec = createQueryExecutor(async () => db);
    await expect(exec.execute("delete from t", [], "run")).resolves.toEqual([]);
    await expect(exec.execute("select x from t", [], "all")).resolves.toEqual([["a"], ["b"]]);
    await expect(exec.execute("select x from t", [], "get")).resolves.toEqual(["a"]);
    await expect(exec.execute("select x from t", [], "get")).resolves.toEqual([]);
  });

  it("loads once and keeps the database", async () => {
    const { db } = fakeDatabase();
    const load = vi.fn(async () => db);
    const exec = createQueryExecutor(load);
    await Promise.all([exec.execute("select 1", [], "all"), exec.execute("select 1", [], "all")]);
    await exec.execute("select 1", [], "all");
    expect(load).toHaveBeenCalledTimes(1);
    expect(load).toHaveBeenCalledWith("sqlite:kelvro.db");
  });

  it("keeps no failed load: the query fails with the service's text and the next one loads again", async () => {
    const { db } = fakeDatabase([[[1]]]);
    const load = vi.fn<(address: string) => Promise<SqlDatabase>>();
    load.mockRejectedValueOnce("migration 4 was previously applied but has been modified");
    load.mockResolvedValueOnce(db);
    const exec = createQueryExecutor(load);
    await expect(exec.execute("select 1", [], "all")).rejects.toBe(
      "migration 4 was previously applied but has been modified",
    );
    await expect(exec.execute("select 1", [], "all")).resolves.toEqual([[1]]);
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("hands byte arrays to the service as lists of byte values", async () => {
    const { db, calls } = fakeDatabase();
    const exec = createQueryExecutor(async () => db);
    await exec.execute("insert into t values (?, ?)", [new Uint8Array([0, 255]), "x"], "run");
    expect(calls[0]?.values).toEqual([[0, 255], "x"]);
  });

  it("passes a failing statement's error through unchanged", async () => {
    const db: SqlDatabase = {
      execute: async () => Promise.reject("UNIQUE constraint failed: messages.conversation_id, messages.position"),
      selectValues: async () => [],
      batch: async () => [],
    };
    const exec = createQueryExecutor(async () => db);
    await expect(exec.execute("insert …", [], "run")).rejects.toBe(
      "UNIQUE constraint failed: messages.conversation_id, messages.position",
    );
  });
});

describe("database handle", () => {
  it("maps rows back to fields by position, booleans and embeddings included", async () => {
    const { db, calls } = fakeDatabase([[["m1", 1, [0, 0, 128, 63]]]]);
    const handle = createDbHandle(createQueryExecutor(async () => db));
    const rows = await handle
      .select({ id: memories.id, pinned: memories.pinned, embedding: memories.embedding })
      .from(memories);
    expect(calls[0]?.query).toBe('select "id", "pinned", "embedding" from "memories"');
    expect(rows).toEqual([{ id: "m1", pinned: true, embedding: new Uint8Array([0, 0, 128, 63]) }]);
  });

  it("fails a query with the service's error text itself, whatever the kind of query", async () => {
    const text = "UNIQUE constraint failed: messages.conversation_id, messages.position";
    const db: SqlDatabase = {
      execute: async () => Promise.reject(text),
      selectValues: async () => Promise.reject(text),
      batch: async () => Promise.reject(text),
    };
    const handle = createDbHandle(createQueryExecutor(async () => db));
    await expect(handle.insert(conversations).values({ id: "c", createdAt: 1, updatedAt: 1 })).rejects.toBe(text);
    await expect(handle.select().from(conversations)).rejects.toBe(text);
    await expect(handle.select().from(conversations).get()).rejects.toBe(text);
    await expect(handle.query.conversations.findFirst()).rejects.toBe(text);
    await expect(handle.delete(conversations)).rejects.toBe(text);
  });

  it("sends a batch as one call whose results map back per query: rows, a missing record, a write", async () => {
    const { db, calls } = fakeDatabase([[["a"]], []]);
    const handle = createDbHandle(createQueryExecutor(async () => db));
    const [rows, none] = await handle.batch([
      handle.select({ id: conversations.id }).from(conversations),
      handle.query.conversations.findFirst({ where: eq(conversations.id, "x") }),
      handle.insert(memories).values({ id: "m", name: "n", description: "d", type: "user", content: "c", createdAt: 1, updatedAt: 2, embedding: new Uint8Array([7]) }),
    ]);
    expect(rows).toEqual([{ id: "a" }]);
    expect(none).toBeUndefined();
    expect(calls).toHaveLength(1);
    expect(calls[0]?.kind).toBe("batch");
    expect(calls[0]?.values).toContainEqual([7]);
  });

  it("runs a batch query by query over an executor without batches", async () => {
    const { db, calls } = fakeDatabase([[["a"]]]);
    const exec = createQueryExecutor(async () => db);
    const handle = createDbHandle({ openDatabase: exec.openDatabase, execute: exec.execute });
    const [rows, none] = await handle.batch([
      handle.select({ id: conversations.id }).from(conversations),
      handle.query.conversations.findFirst({ where: eq(conversations.id, "x") }),
    ]);
    expect(rows).toEqual([{ id: "a" }]);
    expect(none).toBeUndefined();
    expect(calls.map((c) => c.kind)).toEqual(["select", "select"]);
  });

  it("gives no record for a get that finds no row", async () => {
    const { db } = fakeDatabase([[]]);
    const handle = createDbHandle(createQueryExecutor(async () => db));
    const row = await handle.select().from(conversations).where(eq(conversations.id, "none")).get();
    expect(row).toBeUndefined();
  });

  it("writes booleans as 1/0 and embeddings as byte lists", async () => {
    const { db, calls } = fakeDatabase();
    const handle = createDbHandle(createQueryExecutor(async () => db));
    await handle.insert(memories).values({
      id: "m",
      name: "n",
      description: "d",
      type: "user",
      content: "c",
      createdAt: 1,
      updatedAt: 2,
      pinned: true,
      embedding: new Uint8Array([1, 2]),
    });
    expect(calls[0]?.kind).toBe("execute");
    expect(calls[0]?.values).toEqual(["m", "n", "d", "user", "c", 1, 2, 1, [1, 2]]);
  });

  it("nextMessagePosition: the highest position plus one, or 0", async () => {
    const { db, calls } = fakeDatabase([[[null]], [[4]]]);
    const handle = createDbHandle(createQueryExecutor(async () => db));
    await expect(nextMessagePosition("c1", handle)).resolves.toBe(0);
    await expect(nextMessagePosition("c1", handle)).resolves.toBe(5);
    expect(calls[0]?.query).toContain('max("position")');
    expect(calls[0]?.values).toEqual(["c1"]);
  });
});
