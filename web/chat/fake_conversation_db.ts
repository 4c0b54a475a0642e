// A stand-in for the database in unit tests of the chat module: a real query
// builder over an in-memory `conversations` table that understands the few
// statements the conversation store and the working-directory locator send.
// Other statements fail loudly, so a test never passes on a query it ignored.
import { createDbHandle, type DbHandle, type QueryMode } from "../shell/db/handle";

type Row = Record<string, unknown>;

const DEFAULTS: Row = {
  title: "",
  total_input_tokens: 0,
  total_output_tokens: 0,
  total_cache_read_tokens: 0,
  last_turn_input_tokens: 0,
  next_citation_id: 1,
  workdir_path: null,
};

export interface FakeConversationDb {
  readonly db: DbHandle;
  /** The table, by id, with the database's column names. */
  readonly rows: Map<string, Row>;
  /** Every statement that changes something, in order. */
  readonly writes: string[];
  /** Every statement, in order. */
  readonly queries: string[];
  /** Makes the next statement matching `pattern` fail with `error`. */
  failNext(pattern: RegExp, error: unknown): void;
}

function columnsOf(list: string): string[] {
  return [...list.matchAll(/"(\w+)"/g)].map((m) => m[1]!);
}

export function createFakeConversationDb(initial: Row[] = []): FakeConversationDb {
  const rows = new Map<string, Row>();
  for (const row of initial) rows.set(String(row.id), { ...DEFAULTS, ...row });
  const writes: string[] = [];
  const queries: string[] = [];
  const failures: { pattern: RegExp; error: unknown }[] = [];

  function answer(query: string, values: unknown[], mode: QueryMode): unknown[] | unknown[][] {
    let m = /^select (.+) from "conversations"(?: where "conversations"\."id" = \?)?(?: order by "conversations"\."updated_at" desc)?$/.exec(query);
    if (m) {
      const columns = columnsOf(m[1]!);
      let list = [...rows.values()];
      if (query.includes("where")) list = list.filter((r) => r.id === values[0]);
      if (query.includes("order by")) list.sort((a, b) => Number(b.updated_at) - Number(a.updated_at));
      const out = list.map((r) => columns.map((c) => r[c] ?? null));
      return mode === "get" ? (out[0] ?? []) : out;
    }
    writes.push(query);
    m = /^insert into "conversations" \((.+?)\) values (.+)$/.exec(query);
    if (m) {
      const columns = columnsOf(m[1]!);
      for (let i = 0; i < values.length; i += columns.length) {
        const row: Row = { ...DEFAULTS };
        columns.forEach((c, k) => (row[c] = values[i + k]));
        if (rows.has(String(row.id))) throw "UNIQUE constraint failed: conversations.id";
        rows.set(String(row.id), row);
      }
      return [];
    }
    m = /^update "conversations" set (.+) where "conversations"\."id" = \?$/.exec(query);
    if (m) {
      const columns = columnsOf(m[1]!);
      const row = rows.get(String(values[columns.length]));
      if (row) columns.forEach((c, k) => (row[c] = values[k]));
      return [];
    }
    if (query === 'delete from "conversations" where "conversations"."id" = ?') {
      rows.delete(String(values[0]));
      return [];
    }
    throw new Error(`fake database: unsupported statement: ${query}`);
  }

  const db = createDbHandle({
    openDatabase: () => Promise.reject(new Error("fake database: not loadable")),
    async execute(query, values, mode) {
      queries.push(query);
      const failure = failures.findIndex((f) => f.pattern.test(query));
      if (failure >= 0) throw failures.splice(failure, 1)[0]!.error;
      return answer(query, values, mode);
    },
  });

  return {
    db,
    rows,
    writes,
    queries,
    failNext: (pattern, error) => failures.push({ pattern, error }),
  };
}
