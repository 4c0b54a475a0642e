// The working directory of a conversation: the folder the user chose when the
// conversation was created, or else its own folder
// <Documents>/kelvro/users/<userId>/conversations/<conversationId>, created on
// first use. A chosen folder lies outside the file access granted at build time,
// so it is granted once per folder and process through the host.
import { eq } from "drizzle-orm";
import { fs, invoke, path } from "../platform";
import { conversations } from "../shell/db/schema";
import { conversationDb } from "./conversation_db";

/** The user id when nobody is signed in. */
export const DEFAULT_USER_ID = "default";

// Process-wide: a conversation's chosen folder never changes after it was created.
const chosenFolders = new Map<string, string | null>();
// Process-wide: a conversation's own folder, by user and conversation (the documents folder is the page's for its life).
const ownFolders = new Map<string, string>();
const grantedKeys = new Set<string>();
const grantsInFlight = new Map<string, Promise<boolean>>();

/**
 * The grant bookkeeping's key of a folder: "/" separators, no trailing "/".
 * Letter case is kept: on this platform "/a/Proj" and "/a/proj" are two folders.
 */
export function folderScopeKey(folder: string): string {
  return folder.replace(/\\/g, "/").replace(/\/+$/, "");
}

/**
 * Adds the folder to the front end's file access. Waits for the host and answers
 * whether the folder is granted; never fails (a refused grant is logged and tried
 * again by the next call). Grants of one folder that overlap share one host call.
 */
export function grantFolderScope(folder: string): Promise<boolean> {
  const key = folderScopeKey(folder);
  if (grantedKeys.has(key)) return Promise.resolve(true);
  const running = grantsInFlight.get(key);
  if (running) return running;
  const grant = invoke("workdir_allow_path", { path: folder })
    .then(
      () => {
        grantedKeys.add(key);
        return true;
      },
      (err: unknown) => {
        console.error(`[workdir-scope] allow_directory 失败 ${folder}:`, err);
        return false;
      },
    )
    .finally(() => {
      grantsInFlight.delete(key);
    });
  grantsInFlight.set(key, grant);
  return grant;
}

/** The folder chosen for the conversation, read from its row and remembered once the row exists; null for its own folder. */
async function chosenFolder(conversationId: string): Promise<string | null> {
  const row = await conversationDb()
    .select({ workdirPath: conversations.workdirPath })
    .from(conversations)
    .where(eq(conversations.id, conversationId))
    .get();
  const folder = row?.workdirPath || null;
  // A conversation that is not stored yet is not remembered: its row, once
  // written, may name a folder.
  if (row) chosenFolders.set(conversationId, folder);
  return folder;
}

/** A drive letter with a colon and a separator, a leading "/", or a leading "\\". */
const ABSOLUTE_PATH = /^(?:[A-Za-z]:[\\/]|\/|\\\\)/;

/** What a tool means to do at a path: look at it, or change it. */
export type WorkdirAccess = "read" | "write";

/** True when a segment of the path is ".." (a name such as "v1..2.txt" is no such segment). */
export function hasParentSegment(p: string): boolean {
  return p.split(/[\\/]/).includes("..");
}

/** Drops trailing separators, keeping a bare root. */
function withoutTrailingSeparators(folder: string): string {
  const trimmed = folder.replace(/[\\/]+$/, "");
  return trimmed === "" ? folder.slice(0, 1) : trimmed;
}

export class WorkdirLocator {
  constructor(readonly userId: string = DEFAULT_USER_ID) {}

  /** The absolute working directory of the conversation, created (with its parents) when missing. */
  async ensureWorkdir(conversationId: string): Promise<string> {
    if (!conversationId) throw new Error("conversationId 不能为空");
    // Known folders are taken without a wait, so the folder's creation leaves in the caller's task.
    const chosen = chosenFolders.has(conversationId) ? (chosenFolders.get(conversationId) ?? null) : await chosenFolder(conversationId);
    if (chosen) {
      // Without the grant the folder is answered as it is: the tools that touch it report their own access errors.
      if (grantedKeys.has(folderScopeKey(chosen)) || (await grantFolderScope(chosen))) await fs.mkdir(chosen, { recursive: true });
      return chosen;
    }
    const key = `${this.userId}\0${conversationId}`;
    let folder = ownFolders.get(key);
    if (folder === undefined) {
      folder = await path.join(await path.documentDir(), "kelvro", "users", this.userId, "conversations", conversationId);
      ownFolders.set(key, folder);
    }
    // Made at every call: the folder may have been removed since.
    await fs.mkdir(folder, { recursive: true });
    return folder;
  }

  /**
   * The absolute path of a relative path inside the conversation's working
   * directory, or null when the path is empty, absolute, or leads out of it:
   * as written, or through a link on the way (the host follows links only
   * while they stay inside). With "write", a path into the folder's ".git" is
   * refused as well. The tools then call the host with the working folder, so
   * a link swapped in after this check leads nowhere either.
   */
  async resolveInWorkdir(conversationId: string, relative: string, access: WorkdirAccess = "read"): Promise<string | null> {
    const trimmed = relative.trim();
    if (trimmed === "" || ABSOLUTE_PATH.test(trimmed)) return null;
    const workdir = await this.ensureWorkdir(conversationId);
    const [joined, normalizedWorkdir] = await Promise.all([path.join(workdir, trimmed), path.normalize(workdir)]);
    const base = withoutTrailingSeparators(normalizedWorkdir);
    const next = joined.charAt(base.length);
    const inside = joined === base || (joined.startsWith(base) && (next === "/" || next === "\\"));
    if (!inside || hasParentSegment(joined)) return null;
    try {
      await fs.exists(joined, { workdir, write: access === "write" });
    } catch (err) {
      // Other failures are the tool's own call to report.
      if (fs.isScopeRefusal(err)) return null;
    }
    return joined;
  }
}

/**
 * The host's refusal of a path of the working folder as the tools report it
 * ("路径无效或越界:<shown>"); any other error as it is.
 */
export function asPathRefusal(err: unknown, shown: string): unknown {
  return fs.isScopeRefusal(err) ? new Error(`路径无效或越界:${shown}`, { cause: err }) : err;
}

/** Forgets every cached folder and grant, as a fresh process would (tests). */
export function resetWorkdirCachesForTests(): void {
  chosenFolders.clear();
  ownFolders.clear();
  grantedKeys.clear();
  grantsInFlight.clear();
}
