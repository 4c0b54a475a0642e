// The front end's single source of the conversation list and of which
// conversation is shown. One immutable snapshot, replaced on every change.
//
// The asynchronous operations write through the database handle first and
// change the snapshot only after the write succeeded; database errors reach the
// caller unchanged. Each of them finishes after the list has been reloaded.
import { and, asc, desc, eq, gte } from "drizzle-orm";
import { useSyncExternalStore } from "react";
import { newChatMessageId, newConversationId } from "../engine/ids";
import { conversationDb, setConversationDb as setActiveConversationDb } from "../engine/conversation_db";
import { deleteFileHistoryBackups, releaseFileHistory } from "../file_history";
import { DbHandle } from "../shell/db/handle";
import { citations, conversations, messages } from "../shell/db/schema";
import { createListeners } from "../shell/listeners";

export interface ConversationSummary {
  readonly id: string;
  readonly title: string;
  readonly createdAt: number;
  readonly updatedAt: number;
  readonly workdirPath: string | null;
}

export interface ConversationState {
  readonly activeId: string | null;
  /** Most recently updated first. */
  readonly conversations: readonly ConversationSummary[];
  /** True while the new-conversation page is shown. */
  readonly pendingNew: boolean;
  /** The folder chosen on the new-conversation page: a path, null (its own folder), or undefined (unset). */
  readonly pendingWorkdir: string | null | undefined;
}

const INITIAL: ConversationState = Object.freeze({
  activeId: null,
  conversations: Object.freeze([]),
  pendingNew: false,
  pendingWorkdir: undefined,
});

let state: ConversationState = INITIAL;
const listeners = createListeners();

function update(fields: Partial<ConversationState>): void {
  state = Object.freeze({ ...state, ...fields });
  listeners.notify();
}

export function getConversationState(): ConversationState {
  return state;
}

export const subscribeConversations = listeners.subscribe;

export function useConversationState(): ConversationState {
  return useSyncExternalStore(subscribeConversations, getConversationState);
}

export function selectConversation(id: string): void {
  update({ activeId: id, pendingNew: false, pendingWorkdir: undefined });
}

export function startNewConversation(): void {
  update({ activeId: null, pendingNew: true, pendingWorkdir: undefined });
}

export function setPendingWorkdir(path: string | null): void {
  update({ pendingWorkdir: path });
}

/** Publishes a list read from the database (the loading operations call this). */
export function publishConversations(conversations: readonly ConversationSummary[]): void {
  update({ conversations: Object.freeze([...conversations]) });
}

/** Back to the state of a fresh page (tests). */
export function resetConversationStoreForTests(): void {
  state = INITIAL;
  listeners.notify();
}

// ---------------------------------------------------------------------------
// Database operations

let db: DbHandle = DbHandle;

/** The handle the chat module reads and writes conversations through; without an argument, the real one. */
export function setConversationDb(next?: DbHandle): void {
  db = next ?? DbHandle;
  setActiveConversationDb(next);
}

export { conversationDb };

/** What the file history does when a conversation goes away. */
export interface ConversationDeletionHooks {
  /** Removes the conversation's backup files; a failure is only logged. */
  deleteFileHistoryBackups(conversationId: string): Promise<void>;
  /** Forgets the conversation's in-memory file history. */
  releaseFileHistory(conversationId: string): void;
}

const NO_DELETION_HOOKS: ConversationDeletionHooks = {
  deleteFileHistoryBackups: () => Promise.resolve(),
  releaseFileHistory: () => undefined,
};
// The file history's clean-up is in place from the start.
let deletionHooks: ConversationDeletionHooks = { deleteFileHistoryBackups, releaseFileHistory };

/** Replaces the clean-up (tests); without an argument, back to doing nothing. */
export function setConversationDeletionHooks(hooks?: ConversationDeletionHooks): void {
  deletionHooks = hooks ?? NO_DELETION_HOOKS;
}

export const DEFAULT_CONVERSATION_TITLE = "新对话";
export const BRANCH_TITLE_SUFFIX = "(分支)";

/** Rows per insert statement when copying, well below the engine's limit of bound values. */
const COPY_CHUNK_ROWS = 100;

/** `rows` in pieces of a few rows, one insert statement each. */
export function chunked<T>(rows: readonly T[]): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < rows.length; i += COPY_CHUNK_ROWS) out.push(rows.slice(i, i + COPY_CHUNK_ROWS));
  return out;
}

/** Reads every conversation, most recently updated first, and publishes the list. */
export async function loadConversations(): Promise<void> {
  const rows = await db
    .select({
      id: conversations.id,
      title: conversations.title,
      createdAt: conversations.createdAt,
      updatedAt: conversations.updatedAt,
      workdirPath: conversations.workdirPath,
    })
    .from(conversations)
    .orderBy(desc(conversations.updatedAt));
  publishConversations(rows);
}

/** Stores a new conversation, reloads the list and makes it the shown one. Answers its id. */
export async function createConversation(
  title: string = DEFAULT_CONVERSATION_TITLE,
  workdirPath: string | null = null,
): Promise<string> {
  const id = newConversationId();
  const now = Date.now();
  await db.insert(conversations).values({ id, title, createdAt: now, updatedAt: now, workdirPath });
  await loadConversations();
  update({ activeId: id, pendingNew: false, pendingWorkdir: undefined });
  return id;
}

/** Sets the title; the conversation counts as just updated, so it moves to the top. */
export async function renameConversation(id: string, title: string): Promise<void> {
  await db.update(conversations).set({ title, updatedAt: Date.now() }).where(eq(conversations.id, id));
  await loadConversations();
}

/**
 * Deletes the conversation; its messages, citations and file-history snapshots
 * go with it through the database's cascades. Its working folder stays.
 */
export async function deleteConversation(id: string): Promise<void> {
  await db.delete(conversations).where(eq(conversations.id, id));
  // The row leaves the list in the same snapshot in which the active id is
  // cleared, so nothing that picks a conversation when none is active can pick
  // the deleted one while the list reloads.
  update({
    activeId: state.activeId === id ? null : state.activeId,
    conversations: Object.freeze(state.conversations.filter((c) => c.id !== id)),
  });
  await loadConversations();
  let cleanup: Promise<void>;
  try {
    cleanup = Promise.resolve(deletionHooks.deleteFileHistoryBackups(id));
  } catch (err) {
    cleanup = Promise.reject(err);
  }
  cleanup.catch((err: unknown) => {
    console.error(`[chat-active-state] file-history backup 清理失败 conv=${id}:`, err);
  });
  deletionHooks.releaseFileHistory(id);
}

/**
 * Deletes a user message and everything after it (the rewind). Answers the
 * message's stored text ("" when it only has content blocks), or null when the
 * conversation has no such message or it is not the user's.
 */
export async function truncateFromMessage(conversationId: string, messageId: string): Promise<string | null> {
  const message = await db
    .select({ position: messages.position, role: messages.role, content: messages.content })
    .from(messages)
    .where(and(eq(messages.conversationId, conversationId), eq(messages.id, messageId)))
    .get();
  if (!message || message.role !== "user") return null;
  await db
    .delete(messages)
    .where(and(eq(messages.conversationId, conversationId), gte(messages.position, message.position)));
  await db.update(conversations).set({ updatedAt: Date.now() }).where(eq(conversations.id, conversationId));
  await loadConversations();
  return message.content ?? "";
}

/** `count` new message ids, distinct from each other even within one millisecond. */
function distinctMessageIds(count: number): string[] {
  const ids = new Set<string>();
  while (ids.size < count) ids.add(newChatMessageId());
  return [...ids];
}

/**
 * Copies the conversation with its messages and citations into a new one titled
 * "<title>(分支)" and shows it. The working folder, token totals and last-turn
 * count are not copied. Answers the new id, or null when the conversation is gone.
 */
export async function branchConversation(id: string): Promise<string | null> {
  const source = await db
    .select({ title: conversations.title, nextCitationId: conversations.nextCitationId })
    .from(conversations)
    .where(eq(conversations.id, id))
    .get();
  if (!source) return null;
  const sourceMessages = await db
    .select()
    .from(messages)
    .where(eq(messages.conversationId, id))
    .orderBy(asc(messages.position));
  const sourceCitations = await db.select().from(citations).where(eq(citations.conversationId, id));

  const branchId = newConversationId();
  const now = Date.now();
  const ids = distinctMessageIds(sourceMessages.length);
  const copies = sourceMessages.map((m, i) => ({ ...m, id: ids[i]!, conversationId: branchId, createdAt: now }));
  const citationCopies = sourceCitations.map((c) => ({ ...c, conversationId: branchId }));
  try {
    // The new conversation and every copied row in one call and one transaction.
    await db.batch([
      db.insert(conversations).values({
        id: branchId,
        title: source.title + BRANCH_TITLE_SUFFIX,
        createdAt: now,
        updatedAt: now,
        nextCitationId: source.nextCitationId,
      }),
      ...chunked(copies).map((chunk) => db.insert(messages).values(chunk)),
      ...chunked(citationCopies).map((chunk) => db.insert(citations).values(chunk)),
    ]);
  } catch (err) {
    // No half-copied branch stays behind (a database without batches runs the statements one
    // by one); its copied rows go with it by cascade.
    await db
      .delete(conversations)
      .where(eq(conversations.id, branchId))
      .catch((cleanupErr: unknown) => console.error(`[chat] 清理未完成的分支失败 conv=${branchId}:`, cleanupErr));
    throw err;
  }
  await loadConversations();
  selectConversation(branchId);
  return branchId;
}

// ---------------------------------------------------------------------------
// Sidebar helpers (pure)

/** Conversations that share one working folder, as the sidebar shows them. */
export interface WorkspaceGroup {
  readonly workdirPath: string;
  readonly displayName: string;
  /** In list order. */
  readonly conversations: readonly ConversationSummary[];
  /** The largest `updatedAt` among them. */
  readonly lastActivity: number;
}

export interface GroupedConversations {
  /** Conversations without a chosen folder, in list order. */
  readonly flatConversations: readonly ConversationSummary[];
  /** Most recently active first. */
  readonly workspaces: readonly WorkspaceGroup[];
}

const TRAILING_SEPARATORS = /[\\/]+$/;

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
}

/** The folder's own name: trailing separators dropped, the text after the last separator. */
export function folderBaseName(path: string): string {
  const trimmed = path.replace(TRAILING_SEPARATORS, "");
  return trimmed.slice(lastSeparator(trimmed) + 1);
}

/** The name of the folder's parent, or "" when it has none (no separator past the first character). */
function parentBaseName(path: string): string {
  const trimmed = path.replace(TRAILING_SEPARATORS, "");
  const cut = lastSeparator(trimmed);
  return cut <= 0 ? "" : folderBaseName(trimmed.slice(0, cut));
}

/**
 * Splits the list into conversations without a folder and groups by exact
 * folder text. Groups whose folders share a name are told apart by their
 * parent's name: "<name> (<parent>)".
 */
export function groupConversations(list: readonly ConversationSummary[]): GroupedConversations {
  const flatConversations: ConversationSummary[] = [];
  const byPath = new Map<string, ConversationSummary[]>();
  for (const conversation of list) {
    const path = conversation.workdirPath;
    if (!path) {
      flatConversations.push(conversation);
      continue;
    }
    const group = byPath.get(path);
    if (group) group.push(conversation);
    else byPath.set(path, [conversation]);
  }
  const baseCounts = new Map<string, number>();
  for (const path of byPath.keys()) {
    const base = folderBaseName(path);
    baseCounts.set(base, (baseCounts.get(base) ?? 0) + 1);
  }
  const workspaces: WorkspaceGroup[] = [...byPath].map(([workdirPath, members]) => {
    const base = folderBaseName(workdirPath);
    return {
      workdirPath,
      displayName: (baseCounts.get(base) ?? 0) > 1 ? `${base} (${parentBaseName(workdirPath)})` : base,
      conversations: members,
      lastActivity: Math.max(...members.map((c) => c.updatedAt)),
    };
  });
  // Array.prototype.sort is stable: ties keep their order of first appearance.
  workspaces.sort((a, b) => b.lastActivity - a.lastActivity);
  return { flatConversations, workspaces };
}

const MINUTE_MS = 60_000;
const HOUR_MS = 3_600_000;
const DAY_MS = 86_400_000;

/** "刚刚", "<m> 分钟前", "<h> 小时前", "<n> 天前", or the local date "YYYY-MM-DD" from a week on. */
export function formatRelativeTime(now: number, updatedAt: number): string {
  const d = now - updatedAt;
  if (d < MINUTE_MS) return "刚刚";
  if (d < HOUR_MS) return `${Math.floor(d / MINUTE_MS)} 分钟前`;
  if (d < DAY_MS) return `${Math.floor(d / HOUR_MS)} 小时前`;
  if (d < 7 * DAY_MS) return `${Math.floor(d / DAY_MS)} 天前`;
  const date = new Date(updatedAt);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

/** Local-storage key of the folders whose sidebar group is collapsed (a JSON list of texts). */
export const COLLAPSED_GROUPS_KEY = "kelvro.sidebar.workspace.collapsed.v1";

/** The collapsed folders; a missing or unreadable value is the empty set, non-text entries are dropped. */
export function readCollapsedGroups(): Set<string> {
  try {
    const raw = globalThis.localStorage?.getItem(COLLAPSED_GROUPS_KEY);
    if (!raw) return new Set();
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return new Set();
    return new Set(parsed.filter((entry): entry is string => typeof entry === "string"));
  } catch {
    return new Set();
  }
}

/** Stores the collapsed folders; a failing storage is ignored. */
export function writeCollapsedGroups(paths: ReadonlySet<string>): void {
  try {
    globalThis.localStorage?.setItem(COLLAPSED_GROUPS_KEY, JSON.stringify([...paths]));
  } catch {
    // The sidebar keeps the set in memory.
  }
}
