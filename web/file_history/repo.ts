// The stored snapshots: one row of `file_history_snapshots` per snapshot, its
// entries as JSON text whose keys keep their insertion order.
import { and, asc, eq, sql } from "drizzle-orm";
import { DbHandle } from "../shell/db/handle";
import { fileHistorySnapshots } from "../shell/db/schema";
import { BACKUP_FILE_NAME } from "./tracking";
import type { FileBackup, FileHistorySnapshot } from "./types";

export interface FileHistoryRepo {
  /** Inserts the row, or updates the stored entries and time of the row with this message id. */
  upsertSnapshot(conversationId: string, snapshot: FileHistorySnapshot): Promise<void>;
  /** The conversation's snapshots, oldest first; a row whose JSON is broken is left out with a warning. */
  listSnapshots(conversationId: string): Promise<FileHistorySnapshot[]>;
  deleteSnapshot(conversationId: string, messageId: string): Promise<void>;
}

/**
 * The JSON text of the entries: keys in insertion order (a plain object would put
 * keys such as "1" first), each value {"backupFileName", "version", "backupTime"}
 * in that order, no white space.
 */
export function serializeBackups(backups: ReadonlyMap<string, FileBackup>): string {
  const members: string[] = [];
  for (const [path, b] of backups) {
    const value = { backupFileName: b.backupFileName, version: b.version, backupTime: b.backupTime };
    members.push(`${JSON.stringify(path)}:${JSON.stringify(value)}`);
  }
  return `{${members.join(",")}}`;
}

/** The keys of the top-level object of valid JSON text, in the order the text has them. */
function topLevelKeysInTextOrder(text: string): string[] {
  const keys: string[] = [];
  let depth = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "{" || c === "[") depth++;
    else if (c === "}" || c === "]") depth--;
    else if (c === '"') {
      const start = i;
      for (i++; text[i] !== '"'; i++) if (text[i] === "\\") i++;
      if (depth !== 1) continue;
      let next = i + 1;
      while (/\s/.test(text[next] ?? "")) next++;
      if (text[next] === ":") keys.push(JSON.parse(text.slice(start, i + 1)) as string);
    }
  }
  return keys;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** One stored entry, or null when it is not one this store writes. */
function parseEntry(value: unknown): FileBackup | null {
  if (!isRecord(value)) return null;
  const { backupFileName, version, backupTime } = value;
  const nameOk = backupFileName === null || (typeof backupFileName === "string" && BACKUP_FILE_NAME.test(backupFileName));
  if (!nameOk || !Number.isInteger(version) || (version as number) < 1) return null;
  return {
    backupFileName,
    version: version as number,
    backupTime: typeof backupTime === "number" && Number.isFinite(backupTime) ? backupTime : 0,
  };
}

/**
 * The entries of stored JSON text. Throws when the text is not JSON; anything
 * else than an object gives no entries. An entry whose backup name could lead
 * out of the backups folder, or whose version is not a counter, is left out with
 * a warning.
 */
export function parseBackups(text: string, messageId: string): Map<string, FileBackup> {
  const parsed: unknown = JSON.parse(text);
  const backups = new Map<string, FileBackup>();
  if (!isRecord(parsed)) return backups;
  for (const path of topLevelKeysInTextOrder(text)) {
    if (backups.has(path) || !Object.hasOwn(parsed, path)) continue;
    const entry = parseEntry(parsed[path]);
    if (entry) backups.set(path, entry);
    else console.warn(`[file-history-repo] 跳过无效条目 (msg=${messageId}, path=${path})`);
  }
  return backups;
}

export function createFileHistoryRepo(db: DbHandle = DbHandle): FileHistoryRepo {
  const rowOf = (conversationId: string, messageId: string) =>
    and(eq(fileHistorySnapshots.conversationId, conversationId), eq(fileHistorySnapshots.messageId, messageId));

  return {
    async upsertSnapshot(conversationId, snapshot) {
      const backupsJson = serializeBackups(snapshot.trackedFileBackups);
      try {
        await db.insert(fileHistorySnapshots).values({
          conversationId,
          messageId: snapshot.messageId,
          backupsJson,
          timestamp: snapshot.timestamp,
        });
      } catch (insertError) {
        const updated = await db
          .update(fileHistorySnapshots)
          .set({ backupsJson, timestamp: snapshot.timestamp })
          .where(rowOf(conversationId, snapshot.messageId))
          .returning({ messageId: fileHistorySnapshots.messageId });
        // Neither stored (the conversation's row is missing, say): the insert's error tells why.
        if (updated.length === 0) throw insertError;
      }
    },

    async listSnapshots(conversationId) {
      const rows = await db
        .select({
          messageId: fileHistorySnapshots.messageId,
          backupsJson: fileHistorySnapshots.backupsJson,
          timestamp: fileHistorySnapshots.timestamp,
        })
        .from(fileHistorySnapshots)
        .where(eq(fileHistorySnapshots.conversationId, conversationId))
        // Snapshots made within one millisecond keep the order in which they were first stored.
        .orderBy(asc(fileHistorySnapshots.timestamp), asc(sql`rowid`));
      const snapshots: FileHistorySnapshot[] = [];
      for (const row of rows) {
        try {
          const trackedFileBackups = parseBackups(row.backupsJson, row.messageId);
          snapshots.push({ messageId: row.messageId, trackedFileBackups, timestamp: row.timestamp });
        } catch (err) {
          console.warn(`[file-history-repo] 解析 backupsJson 失败 (msg=${row.messageId}):`, err);
        }
      }
      return snapshots;
    },

    async deleteSnapshot(conversationId, messageId) {
      await db.delete(fileHistorySnapshots).where(rowOf(conversationId, messageId));
    },
  };
}
