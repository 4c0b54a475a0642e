// The one database handle of the front end: a query builder over the tables of
// `DbSchema` whose queries the host's SQL service carries out. The database is
// loaded on the first query (which is when the host applies pending migrations);
// the handle adds no retry or cache of its own: one awaited query is one call to
// the service, and its error text reaches the caller unchanged. A batch of the
// query builder is one call too, and one transaction: all of it or nothing.
import { DrizzleQueryError, eq, max } from "drizzle-orm";
import { drizzle, type SqliteRemoteDatabase } from "drizzle-orm/sqlite-proxy";
import { sql as sqlService } from "../../platform";
import { DbSchema, messages } from "./schema";

export const DATABASE_ADDRESS = "sqlite:kelvro.db";

/**
 * A loaded database, as the SQL service offers it. Rows come back as lists of
 * values in result-column order, so two result columns of the same name (the ids
 * of two joined tables) each keep their value.
 */
export interface SqlDatabase {
  execute(query: string, values: unknown[]): Promise<unknown>;
  selectValues(query: string, values: unknown[]): Promise<unknown[][]>;
  /** The statements in one call and one transaction; rows for each "select". */
  batch(statements: { query: string; values: unknown[]; kind: "execute" | "select" }[]): Promise<unknown[]>;
}

export type SqlLoader = (address: string) => Promise<SqlDatabase>;

/** How the query builder hands a finished query over. */
export type QueryMode = "run" | "all" | "get" | "values";

export type DbHandle = SqliteRemoteDatabase<DbSchema>;

// Byte arrays travel to the service as JSON lists of byte values.
function toWireValue(value: unknown): unknown {
  if (value instanceof Uint8Array) return Array.from(value);
  if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
  return value;
}

export interface QueryExecutor {
  /** Loads the database on the first call and keeps it; a failed load is not kept. */
  openDatabase: () => Promise<SqlDatabase>;
  /**
   * Carries out one query: "run" executes it and answers no rows; "all" answers
   * every row as a list of values; "get" answers the first row's list, or an empty
   * list when there is none.
   */
  execute(query: string, values: unknown[], mode: QueryMode): Promise<unknown[] | unknown[][]>;
  /**
   * Carries out queries as one transaction in one call, answering each as
   * `execute` would. Without it a batch runs its queries one after another.
   */
  batch?(queries: readonly BatchQuery[]): Promise<(unknown[] | unknown[][])[]>;
}

export interface BatchQuery {
  sql: string;
  params: unknown[];
  method: QueryMode;
}

export function createQueryExecutor(load: SqlLoader, address = DATABASE_ADDRESS): QueryExecutor {
  let loaded: SqlDatabase | null = null;
  let loading: Promise<SqlDatabase> | null = null;

  function openDatabase(): Promise<SqlDatabase> {
    if (loaded) return Promise.resolve(loaded);
    if (!loading) {
      const attempt = load(address).then(
        (db) => {
          loaded = db;
          loading = null;
          return db;
        },
        (err: unknown) => {
          // Not kept: the next query loads again.
          loading = null;
          throw err;
        },
      );
      loading = attempt;
    }
    return loading;
  }

  async function execute(query: string, values: unknown[], mode: QueryMode): Promise<unknown[] | unknown[][]> {
    const db = await openDatabase();
    const wire = values.map(toWireValue);
    if (mode === "run") {
      await db.execute(query, wire);
      return [];
    }
    const rows = await db.selectValues(query, wire);
    if (mode === "get") return rows[0] ?? [];
    return rows;
  }

  async function batch(queries: readonly BatchQuery[]): Promise<(unknown[] | unknown[][])[]> {
    const db = await openDatabase();
    const results = await db.batch(
      queries.map((q) => ({
        query: q.sql,
        values: q.params.map(toWireValue),
        kind: q.method === "run" ? ("execute" as const) : ("select" as const),
      })),
    );
    return queries.map((q, i) => {
      if (q.method === "run") return [];
      const rows = (results[i] as { rows: unknown[][] }).rows;
      return q.method === "get" ? (rows[0] ?? []) : rows;
    });
  }

  return { openDatabase, execute, batch };
}

/** The error a failed query gives its caller: the SQL service's own, not the builder's wrapper. */
function unwrapQueryError(err: unknown): unknown {
  return err instanceof DrizzleQueryError && err.cause !== undefined ? err.cause : err;
}

interface PreparedQueryInternals {
  queryWithCache(...args: unknown[]): Promise<unknown>;
}

interface SessionInternals {
  prepareQuery(...args: unknown[]): PreparedQueryInternals;
}

/** Builds a handle over `executor`. */
export function createDbHandle(executor: QueryExecutor): DbHandle {
  const db = drizzle(
    async (query, params, method) => {
      const rows = await executor.execute(query, params, method);
      // A "get" that found no row answers an empty list; the query builder needs
      // "no row" to give no record (a row always has at least one column).
      if (method === "get" && rows.length === 0) return { rows: undefined as unknown as unknown[] };
      return { rows };
    },
    // A batch is one transaction in one call where the executor offers it.
    async (queries) => {
      let all: (unknown[] | unknown[][])[] = [];
      if (executor.batch) all = await executor.batch(queries);
      else for (const q of queries) all.push(await executor.execute(q.sql, q.params, q.method));
      return all.map((rows, i) => ({
        rows: queries[i]!.method === "get" && rows.length === 0 ? (undefined as unknown as unknown[]) : rows,
      }));
    },
    { schema: DbSchema, casing: "snake_case" },
  );
  // The query builder wraps a failure of the driver in an error of its own whose
  // message repeats the statement and every bound value; callers get the
  // service's error text unchanged instead.
  const session = (db as unknown as { session: SessionInternals }).session;
  const prepare = session.prepareQuery.bind(session);
  session.prepareQuery = (...args: unknown[]) => {
    const prepared = prepare(...args);
    const run = prepared.queryWithCache.bind(prepared);
    prepared.queryWithCache = async (...queryArgs: unknown[]) => {
      try {
        return await run(...queryArgs);
      } catch (err) {
        throw unwrapQueryError(err);
      }
    };
    return prepared;
  };
  return db;
}

const executor = createQueryExecutor((address) => sqlService.load(address));

/** Loads "sqlite:kelvro.db" on the first call and keeps it for the life of the page. */
export const openDatabase = executor.openDatabase;

/** The front end's database handle. */
export const DbHandle: DbHandle = createDbHandle(executor);

/**
 * The position for the next message of a conversation: the highest `position` of
 * its messages plus one, or 0 when it has none.
 */
export async function nextMessagePosition(conversationId: string, db: DbHandle = DbHandle): Promise<number> {
  const row = await db
    .select({ last: max(messages.position) })
    .from(messages)
    .where(eq(messages.conversationId, conversationId))
    .get();
  const last = row?.last;
  return typeof last === "number" ? last + 1 : 0;
}
