import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve<unknown>(null));
vi.mock("./ipc", () => ({ invoke }));

const sql = await import("./sql");

describe("sql", () => {
  beforeEach(() => {
    invoke.mockReset();
  });

  it("loads kelvro.db by default and uses the address the host answers", async () => {
    invoke.mockResolvedValueOnce("sqlite:kelvro.db");
    const db = await sql.load();
    expect(invoke).toHaveBeenCalledWith("plugin:sql|load", { db: "sqlite:kelvro.db" });
    expect(db.address).toBe("sqlite:kelvro.db");
  });

  it("passes a refused or failed load through as the host's text", async () => {
    invoke.mockRejectedValueOnce("migration 4 was previously applied but has been modified");
    await expect(sql.load()).rejects.toBe("migration 4 was previously applied but has been modified");
  });

  it("execute sends bytes as byte lists and names the two numbers", async () => {
    const db = new sql.Database("sqlite:kelvro.db");
    invoke.mockResolvedValueOnce([1, 42]);
    const r = await db.execute("INSERT INTO memories (id, pinned, embedding) VALUES (?, ?, ?)", [
      "m1",
      true,
      new Uint8Array([0, 0, 128, 63]),
    ]);
    expect(r).toEqual({ rowsAffected: 1, lastInsertId: 42 });
    expect(invoke).toHaveBeenCalledWith("plugin:sql|execute", {
      db: "sqlite:kelvro.db",
      query: "INSERT INTO memories (id, pinned, embedding) VALUES (?, ?, ?)",
      values: ["m1", true, [0, 0, 128, 63]],
    });
  });

  it("selectTable and selectValues keep the result-column order, even for integer-like names", async () => {
    const db = new sql.Database("sqlite:kelvro.db");
    const answer = { columns: ["z", "10", "a"], rows: [[3, 4, [1, 2]]] };
    invoke.mockResolvedValue(answer);
    const query = "SELECT 3 AS z, 4 AS \"10\", x'0102' AS a";
    await expect(db.selectTable(query)).resolves.toEqual(answer);
    await expect(db.selectValues(query, [new Uint8Array([9])])).resolves.toEqual([[3, 4, [1, 2]]]);
    expect(invoke.mock.calls[0]?.[1]).toMatchObject({ format: "arrays", values: [] });
    expect(invoke.mock.calls[1]?.[1]).toMatchObject({ format: "arrays", values: [[9]] });
  });

  it("select builds objects from the positional rows", async () => {
    const db = new sql.Database("sqlite:kelvro.db");
    invoke.mockResolvedValueOnce({ columns: ["id", "embedding"], rows: [["a", [1]], ["b", null]] });
    await expect(db.select("SELECT id, embedding FROM memories")).resolves.toEqual([
      { id: "a", embedding: [1] },
      { id: "b", embedding: null },
    ]);
  });

  it("batch sends every statement in one call and names each result by its kind", async () => {
    const db = new sql.Database("sqlite:kelvro.db");
    invoke.mockResolvedValueOnce([[1, 7], { columns: ["id"], rows: [["a"]] }]);
    const results = await db.batch([
      { query: "INSERT INTO t (b) VALUES (?)", values: [new Uint8Array([1, 2])] },
      { query: "SELECT id FROM t", kind: "select" },
    ]);
    expect(results).toEqual([{ rowsAffected: 1, lastInsertId: 7 }, { columns: ["id"], rows: [["a"]] }]);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith("plugin:sql|batch", {
      db: "sqlite:kelvro.db",
      statements: [
        { query: "INSERT INTO t (b) VALUES (?)", values: [[1, 2]] },
        { query: "SELECT id FROM t", values: [], kind: "select", format: "arrays" },
      ],
    });
  });
});
