// What the settings page shows of the recorded file history: the conversations
// that have snapshot rows, grouped by working folder, and the export of one
// conversation as a git bundle (one commit per snapshot). It only reads the rows.
import { asc, desc, eq, sql } from "drizzle-orm";
import { path } from "../platform";
import { exportFileHistoryBundle, type ExportSnapshotEntry } from "../platform/file_history_export";
import { checkGitAvailable } from "../provision/check_git";
import { DbHandle } from "../shell/db/handle";
import { conversations, fileHistorySnapshots } from "../shell/db/schema";
import { backupsFolderOf } from "./file_history";

export const UNTITLED_CONVERSATION = "(无标题)";
export const GIT_SITE = "https://git-scm.com/";
export const NO_GIT_TEXT = `git CLI 不在 PATH — 装系统 git（${GIT_SITE}）再试`;
export const NO_SNAPSHOT_TEXT = "此 conv 无 snapshot 可导出";

/** One conversation with recorded file history. */
export interface HistoryConversationSummary {
  conversationId: string;
  conversationTitle: string;
  snapshotCount: number;
  /** Every tracking path in any of its rows, once each, sorted. */
  trackedFiles: string[];
  /** The newest row's time, or null when that is not above 0. */
  lastSnapshotAt: number | null;
}

/** The conversations sharing one working folder; null for the default sandbox. */
export interface HistoryWorkspaceGroup {
  workdirPath: string | null;
  filesTouched: string[];
  conversations: HistoryConversationSummary[];
}

/** Plain comparison by UTF-16 code units. */
const byCodeUnits = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The parsed entries object of stored JSON text; undefined when the text is not JSON. */
function parseEntries(text: string): Record<string, unknown> | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  return isObject(parsed) ? parsed : {};
}

const newest = (c: HistoryConversationSummary): number => c.lastSnapshotAt ?? 0;

export async function loadFileHistoryOverview(db: DbHandle = DbHandle): Promise<HistoryWorkspaceGroup[]> {
  const convs = await db
    .select({ id: conversations.id, title: conversations.title, workdirPath: conversations.workdirPath })
    .from(conversations)
    .orderBy(desc(conversations.updatedAt));
  const groups = new Map<string | null, HistoryConversationSummary[]>();
  for (const conv of convs) {
    const rows = await db
      .select({ backupsJson: fileHistorySnapshots.backupsJson, timestamp: fileHistorySnapshots.timestamp })
      .from(fileHistorySnapshots)
      .where(eq(fileHistorySnapshots.conversationId, conv.id));
    if (rows.length === 0) continue;
    const files = new Set<string>();
    let last = 0;
    for (const row of rows) {
      for (const key of Object.keys(parseEntries(row.backupsJson) ?? {})) files.add(key);
      last = Math.max(last, row.timestamp);
    }
    const key = conv.workdirPath || null;
    const summary: HistoryConversationSummary = {
      conversationId: conv.id,
      conversationTitle: conv.title ? conv.title : UNTITLED_CONVERSATION,
      snapshotCount: rows.length,
      trackedFiles: [...files].sort(byCodeUnits),
      lastSnapshotAt: last > 0 ? last : null,
    };
    const members = groups.get(key);
    if (members) members.push(summary);
    else groups.set(key, [summary]);
  }
  const result = [...groups].map(([workdirPath, members]): HistoryWorkspaceGroup => {
    const touched = new Set(members.flatMap((c) => c.trackedFiles));
    return {
      workdirPath,
      filesTouched: [...touched].sort(byCodeUnits),
      conversations: [...members].sort((a, b) => newest(b) - newest(a)),
    };
  });
  const groupNewest = (g: HistoryWorkspaceGroup) => Math.max(0, ...g.conversations.map(newest));
  return result.sort((a, b) => groupNewest(b) - groupNewest(a));
}

/** Exports the conversation's snapshots as a git bundle; answers the bundle's path. */
export async function exportConversationBundle(conversationId: string, db: DbHandle = DbHandle): Promise<string> {
  if (!(await checkGitAvailable())) throw new Error(NO_GIT_TEXT);
  const rows = await db
    .select({ backupsJson: fileHistorySnapshots.backupsJson, timestamp: fileHistorySnapshots.timestamp })
    .from(fileHistorySnapshots)
    .where(eq(fileHistorySnapshots.conversationId, conversationId))
    .orderBy(asc(fileHistorySnapshots.timestamp), asc(sql`rowid`));
  if (rows.length === 0) throw new Error(NO_SNAPSHOT_TEXT);
  const snapshots: ExportSnapshotEntry[] = [];
  for (const row of rows) {
    const entries = parseEntries(row.backupsJson);
    if (entries === undefined) continue;
    const files: Record<string, string | null> = {};
    for (const [trackingPath, entry] of Object.entries(entries)) {
      const name = isObject(entry) ? entry.backupFileName : undefined;
      files[trackingPath] = typeof name === "string" ? name : null;
    }
    snapshots.push({ timestamp: row.timestamp, files });
  }
  let title: string | null = null;
  try {
    const conv = await db
      .select({ title: conversations.title })
      .from(conversations)
      .where(eq(conversations.id, conversationId))
      .limit(1);
    title = conv[0]?.title ?? null;
  } catch {
    // The commits go without a title.
  }
  // Refuses an id that is not one plain folder name before any path is made of it.
  const backupsDir = await backupsFolderOf(conversationId);
  const localData = await path.appLocalDataDir();
  const outputPath = await path.join(localData, "kelvro", "exports", `${conversationId.slice(0, 8)}-${Date.now()}.bundle`);
  try {
    const result = await exportFileHistoryBundle({
      conversation_id: conversationId,
      backups_dir: backupsDir,
      output_path: outputPath,
      snapshots,
      ...(title ? { conv_title: title } : {}),
    });
    return result.bundle_path;
  } catch (err) {
    // The host answers a plain error text: it reaches the user unchanged.
    throw err instanceof Error ? err : new Error(String(err));
  }
}
