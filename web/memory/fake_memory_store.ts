// An in-memory stand-in for the memory store in unit tests of the tools, the
// jobs and the settings section: the same operations over a map, with a hook
// that makes chosen operations fail.
import type { DimensionReport } from "./memory_repo";
import type { MemoryRecord } from "./types";

export interface FakeMemoryStore {
  readonly rows: Map<string, MemoryRecord>;
  get(id: string): Promise<MemoryRecord | null>;
  findByName(name: string): Promise<MemoryRecord | null>;
  listAll(filter?: { type?: string }): Promise<MemoryRecord[]>;
  save(record: MemoryRecord): Promise<void>;
  setPinned(id: string, pinned: boolean): Promise<void>;
  delete(id: string): Promise<void>;
  newId(): string;
  subscribe(listener: () => void): () => void;
  dimensionReport(): Promise<DimensionReport | null>;
  /** The embedding model's dimension the store has seen (null: none yet); tells the listeners. */
  setEmbeddingDim(dim: number | null): void;
  /** Every save, setPinned and delete in order, as "<operation> <id>". */
  readonly log: string[];
  /** Makes the operation fail for records the predicate picks. */
  failWhen(operation: "save" | "delete" | "setPinned", pick: (id: string, record?: MemoryRecord) => boolean): void;
}

let counter = 0;

export function memory(fields: Partial<MemoryRecord> & { name: string }): MemoryRecord {
  counter += 1;
  return {
    id: `mem_test_${counter}`,
    description: "d",
    type: "user",
    content: `${fields.name} 的内容`,
    pinned: false,
    createdAt: 1_000,
    updatedAt: 1_000 + counter,
    embedding: null,
    dim: null,
    embeddingModel: null,
    filePath: null,
    ...fields,
  };
}

export function fakeMemoryStore(initial: readonly MemoryRecord[] = []): FakeMemoryStore {
  const rows = new Map(initial.map((m) => [m.id, { ...m }]));
  const listeners = new Set<() => void>();
  const log: string[] = [];
  const failures: { operation: string; pick: (id: string, record?: MemoryRecord) => boolean }[] = [];
  let next = 0;
  let embeddingDim: number | null = null;
  const check = (operation: string, id: string, record?: MemoryRecord) => {
    if (failures.some((f) => f.operation === operation && f.pick(id, record))) throw new Error(`${operation} 失败`);
  };
  const notify = () => listeners.forEach((l) => l());
  const copy = (m: MemoryRecord | undefined) => (m ? { ...m } : null);
  return {
    rows,
    log,
    get: (id) => Promise.resolve(copy(rows.get(id))),
    findByName: (name) => Promise.resolve(copy([...rows.values()].find((m) => m.name === name))),
    listAll: (filter = {}) =>
      Promise.resolve(
        [...rows.values()]
          .filter((m) => filter.type === undefined || m.type === filter.type)
          .sort((a, b) => b.updatedAt - a.updatedAt)
          .map((m) => ({ ...m })),
      ),
    async save(record) {
      check("save", record.id, record);
      const existing = rows.get(record.id);
      record.updatedAt = Math.max(Date.now(), (existing?.updatedAt ?? 0) + 1);
      rows.set(record.id, { ...record, createdAt: existing?.createdAt ?? record.createdAt });
      log.push(`save ${record.id}`);
      notify();
    },
    async setPinned(id, pinned) {
      check("setPinned", id);
      const m = rows.get(id);
      if (m) m.pinned = pinned;
      log.push(`setPinned ${id}`);
      notify();
    },
    async delete(id) {
      check("delete", id);
      rows.delete(id);
      log.push(`delete ${id}`);
      notify();
    },
    newId: () => `mem_new_${++next}`,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    dimensionReport() {
      if (embeddingDim === null) return Promise.resolve(null);
      const counts = new Map<number, number>();
      for (const m of rows.values()) {
        if (m.embedding && m.dim !== null && m.dim !== embeddingDim) counts.set(m.dim, (counts.get(m.dim) ?? 0) + 1);
      }
      const others = [...counts].sort(([a], [b]) => a - b).map(([dim, memories]) => ({ dim, memories }));
      return Promise.resolve({ dim: embeddingDim, others });
    },
    setEmbeddingDim(dim) {
      embeddingDim = dim;
      notify();
    },
    failWhen(operation, pick) {
      failures.push({ operation, pick });
    },
  };
}
