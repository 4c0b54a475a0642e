// The host's SQL service: one SQLite database, "sqlite:kelvro.db".
import { callService } from "./service";

const SERVICE = "sql";

/** The one database the application may open. */
export const DATABASE = "sqlite:kelvro.db";

/**
 * A value bound to one "?" placeholder. Numbers without a fraction are stored as
 * INTEGER, others as REAL; booleans as 1 and 0; bytes (a Uint8Array or a list of
 * integers 0..255) as a BLOB. The methods below take any list because the
 * query builder hands its values over untyped; the host refuses other kinds.
 */
export type SqlValue = null | number | string | boolean | Uint8Array | number[];

/** A value read back: BLOBs arrive as Base64 text. */
export type SqlResultValue = null | number | string;

export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId: number;
}

/** Rows with their columns in result order, each row a list of values by position. */
export interface RowValues {
  columns: string[];
  rows: SqlResultValue[][];
}

/** One statement of a batch: run as `execute` does (the default) or read as `select` does. */
export interface BatchStatement {
  query: string;
  values?: readonly unknown[];
  kind?: "execute" | "select";
}

/** A value bound to the text of a file on the host: `values[at]` (null) takes it. */
export interface TextFileValue {
  at: number;
  path: string;
}

/** The result of one statement of a batch: rows for a "select", counts for an "execute". */
export type BatchResult = ExecuteResult | RowValues;

function toWire(values: readonly unknown[]): unknown[] {
  return values.map((v) => (v instanceof Uint8Array ? Array.from(v) : v));
}

/**
 * Turns positional rows into objects keyed by column name. Note that JavaScript
 * objects list integer-like keys ("1", "42") first, whatever their place in the
 * query; code that maps values by position must use `selectValues` or `selectTable`.
 */
export function rowsToObjects<T = Record<string, SqlResultValue>>(result: RowValues): T[] {
  return result.rows.map((row) => {
    const obj: Record<string, SqlResultValue> = {};
    result.columns.forEach((name, i) => {
      obj[name] = row[i] ?? null;
    });
    return obj as T;
  });
}

/** A loaded database. Every call is one request to the host; nothing is cached. */
export class Database {
  constructor(readonly address: string) {}

  /**
   * Runs statements without result rows. Each of `textFiles` binds the text of a file, read
   * by the host as `fs.readTextFile` reads it, to the value at `at` (which must be null): the
   * text is stored without crossing to the page.
   */
  async execute(query: string, values: readonly unknown[] = [], options: { textFiles?: readonly TextFileValue[] } = {}): Promise<ExecuteResult> {
    const [rowsAffected, lastInsertId] = await callService<[number, number]>(SERVICE, "execute", {
      db: this.address,
      query,
      values: toWire(values),
      ...(options.textFiles ? { textFiles: options.textFiles } : {}),
    });
    return { rowsAffected, lastInsertId };
  }

  /**
   * Runs a query and answers the column names and the rows as lists of values in
   * result-column order, immune to the key order of JavaScript objects.
   */
  selectTable(query: string, values: readonly unknown[] = []): Promise<RowValues> {
    return callService<RowValues>(SERVICE, "select", {
      db: this.address,
      query,
      values: toWire(values),
      format: "arrays",
    });
  }

  /** Runs a query and answers its rows as lists of values in result-column order. */
  async selectValues(query: string, values: readonly unknown[] = []): Promise<SqlResultValue[][]> {
    return (await this.selectTable(query, values)).rows;
  }

  /**
   * Runs the statements in order as one transaction, in one call: every statement
   * takes effect, or none when one fails (the call then rejects with the host's
   * text, which names the statement). Answers one result per statement, in order.
   */
  async batch(statements: readonly BatchStatement[]): Promise<BatchResult[]> {
    const results = await callService<unknown[]>(SERVICE, "batch", {
      db: this.address,
      statements: statements.map((s) =>
        s.kind === "select"
          ? { query: s.query, values: toWire(s.values ?? []), kind: "select", format: "arrays" }
          : { query: s.query, values: toWire(s.values ?? []) },
      ),
    });
    return results.map((r, i) => {
      if (statements[i]?.kind === "select") return r as RowValues;
      const [rowsAffected, lastInsertId] = r as [number, number];
      return { rowsAffected, lastInsertId };
    });
  }

  /** Runs a query and answers its rows as objects keyed by column name. */
  async select<T = Record<string, SqlResultValue>>(query: string, values: readonly unknown[] = []): Promise<T[]> {
    return rowsToObjects<T>(await this.selectTable(query, values));
  }
}

/**
 * Loads the database. The first load of the process creates the file and applies
 * the pending migrations; a failed load keeps nothing, so calling again retries.
 * Rejects with the host's error text.
 */
export async function load(db: string = DATABASE): Promise<Database> {
  const address = await callService<string>(SERVICE, "load", { db });
  return new Database(address);
}
