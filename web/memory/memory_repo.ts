// The one store of long-term memories. Each memory is a row of `memories` (name,
// type, pin flag, embedding and a copy of the text capped at 1000 characters)
// and, once the store knows the user, a topic file in that user's memory folder
// with the full text, which the user may edit by hand: a row with a file reads
// its content from the file. "MEMORY.md" is rewritten after every change.
import { desc, eq, getTableColumns, isNotNull, isNull, sql } from "drizzle-orm";
import { newMemoryId } from "../engine/ids";
import { path as platformPath } from "../platform";
import { rowLimit, vectorBytes } from "../shell/db/embedding";
import { DbHandle } from "../shell/db/handle";
import { memories } from "../shell/db/schema";
import { knownEmbeddingDimension, sawEmbeddingDimension, subscribeEmbeddingDimension } from "../library/embedding_dimension";
import { formatIndex, hostMemoryFs, MemoryFolder, sanitizeFileName, TOPICS_FOLDER, type MemoryFs, type TopicFields } from "./topic_files";
import type { MemoryRecord } from "./types";

type MemoryRow = typeof memories.$inferSelect;

/** Characters of the content the row keeps. */
export const ROW_CONTENT_MAX_CHARS = 1000;

/** The content as the row stores it: at most 1000 characters, then a marker naming the file with the full text. */
export function cappedRowContent(content: string, filePath: string | null): string {
  const chars = Array.from(content);
  if (chars.length <= ROW_CONTENT_MAX_CHARS) return content;
  return `${chars.slice(0, ROW_CONTENT_MAX_CHARS).join("")}\n…[已截断,全文见 ${filePath ?? "(文件未生成)"}]`;
}

/** A vector's 32-bit floats as little-endian bytes. */
export function vectorToBytes(vector: ArrayLike<number>): Uint8Array {
  const floats = Float32Array.from(vector);
  const bytes = new Uint8Array(floats.length * 4);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < floats.length; i++) view.setFloat32(i * 4, floats[i]!, true);
  return bytes;
}

/** The first `dim` floats of little-endian bytes; null when the bytes are too few. */
export function bytesToVector(bytes: Uint8Array, dim: number): Float32Array | null {
  if (dim <= 0 || bytes.byteLength < dim * 4) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = new Float32Array(dim);
  for (let i = 0; i < dim; i++) out[i] = view.getFloat32(i * 4, true);
  return out;
}

function unit(vector: ArrayLike<number>): Float32Array {
  const out = Float32Array.from(vector);
  let sum = 0;
  for (let i = 0; i < out.length; i++) sum += out[i]! * out[i]!;
  if (sum === 0) return out;
  const norm = Math.sqrt(sum);
  for (let i = 0; i < out.length; i++) out[i] = out[i]! / norm;
  return out;
}

/**
 * The user id as one folder name: it comes from the account service, so a
 * separator or a dot-only name never makes the folder another one.
 */
export function userFolderName(userId: string): string {
  // eslint-disable-next-line no-control-regex
  const safe = userId.replace(/[\\/\u0000-\u001f]/g, "_");
  return safe === "" || /^\.+$/.test(safe) ? "_" : safe;
}

export interface MemoryRepoOptions {
  db?: () => DbHandle;
  files?: MemoryFs;
  /** The user's documents folder. */
  documentDir?: () => Promise<string>;
  /**
   * The user a deletion removes the topic file for while no user is set yet (before the
   * first turn since start): the signed-in account's id, or "default".
   */
  currentUser?: () => string;
  /** Told as each rewrite of "MEMORY.md" begins and once it has ended. */
  onIndexRewrite?: (event: "start" | "end") => void;
}

export type MemoryListener = () => void;

export { EMBEDDING_DIM_KEY } from "../library/embedding_dimension";

/** Memories whose vectors have another dimension than the embedding model's. */
export interface OtherDimension {
  dim: number;
  memories: number;
}

/** The embedding model's dimension and the memories a search by it cannot reach. */
export interface DimensionReport {
  dim: number;
  others: OtherDimension[];
}

/**
 * The line saying how many memories a recall cannot reach because they were embedded with
 * another model's dimension (empty when there are none).
 */
export function otherDimensionNote(report: DimensionReport | null): string {
  if (!report || report.others.length === 0) return "";
  const count = report.others.reduce((sum, o) => sum + o.memories, 0);
  const dims = report.others.map((o) => o.dim).join("、");
  return `注意：有 ${count} 条记忆是用另一个 embedding 模型建的（向量 ${dims} 维，当前模型 ${report.dim} 维），召回时按相关度检索不到它们（置顶的照常带上）；要检索它们，需要删除后让 AI 重新记住。`;
}

export class MemoryRepo {
  #userId: string | null = null;
  readonly #listeners = new Set<MemoryListener>();
  readonly #db: () => DbHandle;
  readonly #files: MemoryFs;
  readonly #documentDir: () => Promise<string>;
  readonly #currentUser: (() => string) | undefined;
  readonly #onIndexRewrite: ((event: "start" | "end") => void) | undefined;
  readonly #startedUsers = new Set<string>();
  #indexWrites: Promise<void> = Promise.resolve();

  constructor(options: MemoryRepoOptions = {}) {
    this.#db = options.db ?? (() => DbHandle);
    this.#files = options.files ?? hostMemoryFs;
    this.#documentDir = options.documentDir ?? (() => platformPath.documentDir());
    this.#currentUser = options.currentUser;
    this.#onIndexRewrite = options.onIndexRewrite;
  }

  get userId(): string | null {
    return this.#userId;
  }

  /** The user whose memory folder is used; without one the store reads and writes rows only. */
  setUserId(userId: string | null): void {
    this.#userId = userId;
  }

  /**
   * Sets the user and, the first time this user is set on this store, writes the
   * files of rows that have none and takes in topic files dropped into the folder
   * by hand. Answers the background work (callers need not wait); its failures
   * are logged.
   */
  startForUser(userId: string): Promise<void> {
    this.setUserId(userId);
    if (this.#startedUsers.has(userId)) return Promise.resolve();
    this.#startedUsers.add(userId);
    const migrate = this.migrateUnpathedToFiles().catch((err: unknown) => console.warn("[memory] migrate 失败:", err));
    const imported = this.importUnknownTopicFiles().catch((err: unknown) => console.warn("[memory] import 失败:", err));
    return Promise.all([migrate, imported]).then(() => undefined);
  }

  /** Told of every change of the memories, and of a change of the embedding model's dimension. */
  subscribe(listener: MemoryListener): () => void {
    this.#listeners.add(listener);
    const offDimension = subscribeEmbeddingDimension(() => this.#tell(listener));
    return () => {
      this.#listeners.delete(listener);
      offDimension();
    };
  }

  #notify(): void {
    for (const listener of [...this.#listeners]) this.#tell(listener);
  }

  #tell(listener: MemoryListener): void {
    try {
      listener();
    } catch (err) {
      console.warn("[MemoryRepo] listener 抛错:", err);
    }
  }

  newId(): string {
    return newMemoryId();
  }

  /** The current user's memory folder, or null without a user. */
  async #folder(userId = this.#userId): Promise<MemoryFolder | null> {
    if (userId === null) return null;
    const docs = (await this.#documentDir()).replace(/\/+$/, "");
    return new MemoryFolder(`${docs}/kelvro/users/${userFolderName(userId)}/memory`, this.#files);
  }

  /** The absolute path of the current user's memory folder, or null without a user. */
  async folderPath(): Promise<string | null> {
    return (await this.#folder())?.root ?? null;
  }

  /**
   * "topics/<name>.md", or "topics/<name>__<id>.md" when that file exists or another
   * memory already records that path: the rows are shared by every user on the machine
   * while the folder is each user's own, so a path taken in another user's folder must
   * not become a second memory's file here.
   */
  async #newPath(folder: MemoryFolder, name: string, id: string): Promise<string> {
    const base = sanitizeFileName(name);
    const first = `${TOPICS_FOLDER}/${base}.md`;
    const claimed = async () =>
      (await this.#db().select({ id: memories.id }).from(memories).where(eq(memories.filePath, first)).limit(1).get()) !== undefined;
    return (await folder.exists(first)) || (await claimed()) ? `${TOPICS_FOLDER}/${base}__${id}.md` : first;
  }

  async #toRecord(row: MemoryRow, folder: MemoryFolder | null): Promise<MemoryRecord> {
    let content = row.content;
    if (row.filePath && folder) {
      try {
        const topic = await folder.readTopic(row.filePath);
        if (topic) content = topic.content;
      } catch {
        // The row's content stays.
      }
    }
    const embedding = row.embedding && row.dim ? bytesToVector(row.embedding, row.dim) : null;
    return {
      id: row.id,
      name: row.name,
      description: row.description,
      type: row.type,
      content,
      pinned: row.pinned,
      createdAt: row.createdAt,
      updatedAt: row.updatedAt,
      embedding,
      dim: row.dim ?? null,
      embeddingModel: row.embeddingModel ?? null,
      filePath: row.filePath ?? null,
    };
  }

  async #toRecords(rows: readonly MemoryRow[]): Promise<MemoryRecord[]> {
    const folder = await this.#folder();
    return Promise.all(rows.map((row) => this.#toRecord(row, folder)));
  }

  async #row(id: string): Promise<MemoryRow | undefined> {
    return this.#db().select().from(memories).where(eq(memories.id, id)).get();
  }

  async get(id: string): Promise<MemoryRecord | null> {
    const row = await this.#row(id);
    return row ? this.#toRecord(row, await this.#folder()) : null;
  }

  async findByName(name: string): Promise<MemoryRecord | null> {
    const row = await this.#db().select().from(memories).where(eq(memories.name, name)).limit(1).get();
    return row ? this.#toRecord(row, await this.#folder()) : null;
  }

  async listAll(filter: { type?: string } = {}): Promise<MemoryRecord[]> {
    const query = this.#db().select().from(memories);
    const rows = await (filter.type !== undefined ? query.where(eq(memories.type, filter.type)) : query).orderBy(
      desc(memories.updatedAt),
    );
    return this.#toRecords(rows);
  }

  /** The `limit` newest memories, newest first (as `listAll` orders them). */
  async listRecent(limit: number): Promise<MemoryRecord[]> {
    const rows = await this.#db().select().from(memories).orderBy(desc(memories.updatedAt)).limit(limit);
    return this.#toRecords(rows);
  }

  async listPinned(): Promise<MemoryRecord[]> {
    const rows = await this.#db().select().from(memories).where(eq(memories.pinned, true)).orderBy(desc(memories.updatedAt));
    return this.#toRecords(rows);
  }

  /** Inserts or updates; afterwards the record's `updatedAt` and `filePath` hold the stored values. */
  async save(record: MemoryRecord): Promise<void> {
    const now = Date.now();
    const existing = await this.#row(record.id);
    const folder = await this.#folder();
    let filePath = record.filePath ?? existing?.filePath ?? null;
    if (filePath === null && folder) filePath = await this.#newPath(folder, record.name, record.id);
    if (filePath !== null && folder) {
      try {
        await folder.writeTopic(filePath, { ...record, updatedAt: now });
      } catch (err) {
        console.warn("[MemoryRepo] 写文件失败,仅写 SQLite:", err);
      }
    }
    const columns = {
      name: record.name,
      description: record.description,
      type: record.type,
      content: cappedRowContent(record.content, filePath),
      updatedAt: now,
      pinned: record.pinned,
      embedding: record.embedding ? vectorToBytes(record.embedding) : null,
      dim: record.embedding ? (record.dim ?? record.embedding.length) : null,
      embeddingModel: record.embedding ? record.embeddingModel : null,
      filePath,
    };
    if (existing) await this.#db().update(memories).set(columns).where(eq(memories.id, record.id));
    else await this.#db().insert(memories).values({ id: record.id, createdAt: record.createdAt, ...columns });
    record.updatedAt = now;
    record.filePath = filePath;
    void this.refreshIndex();
    this.#notify();
  }

  /** Changes the pin flag only: the row's `updated_at` stays. */
  async setPinned(id: string, pinned: boolean): Promise<void> {
    await this.#db().update(memories).set({ pinned }).where(eq(memories.id, id));
    const folder = await this.#folder();
    if (folder) {
      const record = await this.get(id);
      if (record?.filePath) {
        try {
          await folder.writeTopic(record.filePath, { ...record, pinned, updatedAt: Date.now() });
        } catch (err) {
          console.warn("[MemoryRepo] setPinned 写文件失败:", err);
        }
      }
    }
    void this.refreshIndex();
    this.#notify();
  }

  /**
   * Stores the vector, its length and the model; changes nothing else and notifies nobody,
   * unless the vector's length is news of another embedding dimension.
   */
  async setEmbedding(id: string, vector: ArrayLike<number>, model: string): Promise<void> {
    await this.#db()
      .update(memories)
      .set({ embedding: vectorToBytes(vector), dim: vector.length, embeddingModel: model })
      .where(eq(memories.id, id));
    await this.#sawDimension(vector.length);
  }

  /**
   * Keeps the dimension of the vectors the embedding model gives now. A change is kept
   * across restarts and told to the listeners (the settings section says which memories
   * a recall no longer reaches); nothing is re-embedded.
   */
  async #sawDimension(dim: number): Promise<void> {
    try {
      if (!(await sawEmbeddingDimension(dim, this.#db))) return;
      const note = otherDimensionNote(await this.dimensionReport());
      if (note !== "") console.warn(`[MemoryRepo] ${note}`);
    } catch (err) {
      // The search or the new vector goes on; the note waits for the next one.
      console.warn("[MemoryRepo] 记录 embedding 维度失败:", err);
    }
  }

  /**
   * The embedding model's dimension as last seen (by a search or a new vector) and the
   * memories with vectors of other lengths, by dimension; null before any vector was seen.
   */
  async dimensionReport(): Promise<DimensionReport | null> {
    const dim = await knownEmbeddingDimension(this.#db);
    if (dim === null) return null;
    const rows = await this.#db()
      .select({ dim: memories.dim, count: sql<number>`count(*)` })
      .from(memories)
      .where(sql`${memories.embedding} IS NOT NULL AND ${memories.dim} IS NOT NULL AND ${memories.dim} <> ${dim}`)
      .groupBy(memories.dim)
      .orderBy(memories.dim);
    return { dim, others: rows.map((r) => ({ dim: r.dim!, memories: Number(r.count) })) };
  }

  /**
   * Removes the row and its topic file. Before any user is set, the file goes from the folder
   * of the user the store will take, or the first turn would import it again.
   */
  async delete(id: string): Promise<void> {
    const record = await this.get(id);
    await this.#db().delete(memories).where(eq(memories.id, id));
    const folder = await this.#folder(this.#userId ?? this.#currentUser?.() ?? null);
    if (record?.filePath && folder) await folder.removeTopic(record.filePath);
    void this.#writeIndex(() => Promise.resolve(folder));
    this.#notify();
  }

  /**
   * Up to `k` memories by cosine similarity to the vector, best first; rows of another
   * length never match (`dimensionReport` names them). The host's connection scores the rows (`vector_unit_dot`), so
   * only the `k` best rows reach the page.
   */
  async vectorSearch(vector: ArrayLike<number>, k: number): Promise<{ memory: MemoryRecord; score: number }[]> {
    if (vector.length === 0 || k <= 0) return [];
    await this.#sawDimension(vector.length);
    const query = unit(vector);
    const score = sql<number | null>`vector_unit_dot(${memories.embedding}, ${vectorBytes(query)}, ${memories.dim})`.as("score");
    const limit = rowLimit(k);
    const select = this.#db()
      .select({ row: getTableColumns(memories), score })
      .from(memories)
      .where(isNotNull(memories.embedding))
      // Equal scores keep the rows' stored order. A row of another length scores NULL,
      // which sorts last and is left out here.
      .orderBy(sql`score DESC`, sql`${memories}.rowid`);
    const rows = limit === null ? (await select).slice(0, k) : await select.limit(limit);
    const best = rows.filter((b) => b.score !== null);
    const records = await this.#toRecords(best.map((b) => b.row));
    return records.map((memory, i) => ({ memory, score: best[i]!.score! }));
  }

  /** Writes a topic file for every row that has none (only with a user). */
  async migrateUnpathedToFiles(): Promise<{ migrated: number; errors: number }> {
    const folder = await this.#folder();
    if (!folder) return { migrated: 0, errors: 0 };
    const rows = await this.#db().select().from(memories).where(isNull(memories.filePath));
    let migrated = 0;
    let errors = 0;
    for (const row of rows) {
      try {
        const filePath = await this.#newPath(folder, row.name, row.id);
        await folder.writeTopic(filePath, row);
        await this.#db().update(memories).set({ filePath }).where(eq(memories.id, row.id));
        migrated++;
      } catch (err) {
        errors++;
        console.warn(`[MemoryRepo] 迁移 ${row.name} 失败:`, err);
      }
    }
    if (migrated > 0) {
      console.info(`[MemoryRepo] 迁移完成: ${migrated} 条 memory 已写出到 topics/*.md`);
      await this.refreshIndex();
      this.#notify();
    }
    return { migrated, errors };
  }

  /** Takes in topic files that no row names, such as ones the user put into the folder by hand (only with a user). */
  async importUnknownTopicFiles(): Promise<{ imported: number }> {
    const folder = await this.#folder();
    if (!folder) return { imported: 0 };
    const listed = await folder.listTopics();
    const known = new Set(
      (await this.#db().select({ filePath: memories.filePath }).from(memories).where(isNotNull(memories.filePath))).map(
        (r) => r.filePath,
      ),
    );
    let imported = 0;
    for (const filePath of listed) {
      if (known.has(filePath)) continue;
      const topic: TopicFields | null = await folder.readTopic(filePath);
      if (!topic || (await this.#row(topic.id))) continue;
      try {
        await this.#db()
          .insert(memories)
          .values({
            id: topic.id,
            name: topic.name,
            description: topic.description,
            type: topic.type,
            content: cappedRowContent(topic.content, filePath),
            createdAt: topic.createdAt,
            updatedAt: topic.updatedAt,
            pinned: topic.pinned,
            embedding: null,
            dim: null,
            embeddingModel: null,
            filePath,
          });
        imported++;
      } catch (err) {
        console.warn(`[MemoryRepo] import ${filePath} 失败:`, err);
      }
    }
    if (imported > 0) {
      console.info(`[MemoryRepo] 从文件 import ${imported} 条 memory`);
      await this.refreshIndex();
      this.#notify();
    }
    return { imported };
  }

  /** Rewrites "MEMORY.md" (only with a user); a failure is logged. */
  refreshIndex(): Promise<void> {
    return this.#writeIndex(() => this.#folder());
  }

  /**
   * One rewrite at a time, each after the last: two at once would write the file together
   * (a reader could find it empty) and a slow older one could end it with stale rows.
   */
  #writeIndex(folderOf: () => Promise<MemoryFolder | null>): Promise<void> {
    const next = this.#indexWrites.then(() => this.#writeIndexNow(folderOf));
    this.#indexWrites = next;
    return next;
  }

  async #writeIndexNow(folderOf: () => Promise<MemoryFolder | null>): Promise<void> {
    this.#onIndexRewrite?.("start");
    try {
      const folder = await folderOf();
      if (!folder) return;
      const rows = await this.#db()
        .select({
          name: memories.name,
          description: memories.description,
          type: memories.type,
          pinned: memories.pinned,
          updatedAt: memories.updatedAt,
          filePath: memories.filePath,
        })
        .from(memories)
        .where(isNotNull(memories.filePath));
      await folder.writeIndex(formatIndex(rows.map((r) => ({ ...r, filePath: r.filePath ?? "" }))));
    } catch (err) {
      console.warn("[MemoryRepo] 重建 MEMORY.md 失败:", err);
    } finally {
      this.#onIndexRewrite?.("end");
    }
  }
}
