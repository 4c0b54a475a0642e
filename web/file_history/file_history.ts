// The file history of one conversation: backups of the files the agent is about
// to change in its working folder, a snapshot per user message, the files a
// shell command changed, and the rewind of the files to an earlier message.
//
// Backups are plain copies in <AppLocalData>/kelvro/file-history/<convId>; the
// snapshots are rows of `file_history_snapshots`, stored the moment they change.
// The set of tracked files is rebuilt from the snapshots when the conversation's
// history is first used in a run.
import { fs, path } from "../platform";
import type { FileInfo, ModifiedFiles, Within } from "../platform/fs";
import { isFileHistoryEnabled } from "./enabled";
import { createFileHistoryRepo, type FileHistoryRepo } from "./repo";
import {
  BASH_SCAN_MAX_FILES,
  BASH_SCAN_MAX_TOTAL_BYTES,
  IGNORED_DIR_PATTERNS,
  IGNORED_FILE_SUFFIXES,
  MAX_SNAPSHOTS,
  MAX_TRACKED_FILE_BYTES,
  backupFileNameFor,
  isAbsolutePath,
  isSafeFolderName,
  resolveAbsolute,
  toAbsPath,
  toTrackingPath,
} from "./tracking";
import type { DiffStats, FileBackup, FileHistorySnapshot } from "./types";

export const FILE_HISTORY_DISABLED_TEXT = "File History 已禁用（设置页可开）";

/** File-service calls one operation keeps in flight at once. */
const PARALLEL_CALLS = 16;

/**
 * How much earlier than a backup a file's last change must be for the file to
 * count as unchanged without being read. File systems stamp times from a clock
 * that can lag the real one by a tick (and some keep only every other second),
 * so a file written just after its backup may carry an earlier time.
 */
export const MTIME_SLACK_MS = 2000;

// One decoder for files and backups alike, so that the change test compares like with like.
const utf8 = new TextDecoder("utf-8");

async function statOrNull(p: string, options: Within = {}): Promise<FileInfo | null> {
  try {
    return await fs.stat(p, options);
  } catch {
    return null;
  }
}

const sizeOf = (info: FileInfo): number => (typeof info.size === "number" ? info.size : 0);
const timeOf = (t: unknown): number => (typeof t === "number" ? t : 0);

/**
 * When the file last changed: its modification time, or its status-change time
 * when that is later. A program can put an old modification time on new content
 * (tar, cp -p, rsync -t, touch -d), never an old status-change time.
 */
const changedAt = (info: FileInfo): number => Math.max(timeOf(info.mtime), timeOf(info.ctime));

async function readText(p: string, options: Within = {}): Promise<string | null> {
  try {
    return utf8.decode(await fs.readFile(p, options));
  } catch {
    return null;
  }
}

/**
 * `fn` over the items with at most `limit` calls running, the results in the
 * items' order; a failure is reported in its place.
 */
async function settleInOrder<T, R>(
  items: readonly T[],
  limit: number,
  fn: (item: T) => Promise<R>,
): Promise<PromiseSettledResult<R>[]> {
  const results = new Array<PromiseSettledResult<R>>(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      try {
        results[i] = { status: "fulfilled", value: await fn(items[i]!) };
      } catch (reason) {
        results[i] = { status: "rejected", reason };
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return results;
}

/** The values of settled results; the first failure, in order, is thrown. */
function valuesOrFirstError<R>(results: readonly PromiseSettledResult<R>[]): R[] {
  return results.map((r) => {
    if (r.status === "rejected") throw r.reason;
    return r.value;
  });
}

let localDataDir: Promise<string> | null = null;

/** The application's local data folder, asked once; a failed answer is not kept. */
function appLocalDataDir(): Promise<string> {
  if (!localDataDir) {
    const asking = path.appLocalDataDir();
    localDataDir = asking;
    asking.catch(() => {
      if (localDataDir === asking) localDataDir = null;
    });
  }
  return localDataDir;
}

function checkConversationId(conversationId: string): void {
  if (conversationId === "") throw new Error("conversationId 不能为空");
  if (!isSafeFolderName(conversationId)) throw new Error(`conversationId 非法: ${conversationId}`);
}

/** The conversation's backups folder. */
export async function backupsFolderOf(conversationId: string): Promise<string> {
  checkConversationId(conversationId);
  return path.join(await appLocalDataDir(), "kelvro", "file-history", conversationId);
}

interface SnapshotEntryOutcome {
  entry?: FileBackup;
  warning?: string;
}

export class FileHistory {
  readonly workdir: string;
  #snapshots: FileHistorySnapshot[] = [];
  #tracked = new Set<string>();
  #chain: Promise<void> = Promise.resolve();
  #folder: Promise<string> | null = null;
  #knownBackupNames: Promise<Set<string>> | null = null;

  constructor(
    readonly conversationId: string,
    workdir: string,
    private readonly repo: FileHistoryRepo = createFileHistoryRepo(),
  ) {
    this.workdir = resolveAbsolute(workdir);
  }

  /** The snapshots, oldest first. */
  get snapshots(): readonly FileHistorySnapshot[] {
    return this.#snapshots;
  }

  /** Every tracking path that has an entry in any snapshot, in the order first seen. */
  get trackedFiles(): readonly string[] {
    return [...this.#tracked];
  }

  /**
   * Reads the stored snapshots. An entry whose tracking path would not come back
   * to itself below the working folder is left out with a warning, so a damaged
   * row can never make a rewind write or delete elsewhere.
   */
  async load(): Promise<void> {
    const snapshots = await this.repo.listSnapshots(this.conversationId);
    for (const snapshot of snapshots) {
      for (const trackingPath of [...snapshot.trackedFileBackups.keys()]) {
        if (toTrackingPath(this.workdir, toAbsPath(this.workdir, trackingPath)) === trackingPath) continue;
        console.warn(`[FileHistory] 跳过不在工作目录内的追踪路径 (msg=${snapshot.messageId}): ${trackingPath}`);
        snapshot.trackedFileBackups.delete(trackingPath);
      }
    }
    this.#snapshots = snapshots;
    this.#tracked = new Set(snapshots.flatMap((s) => [...s.trackedFileBackups.keys()]));
  }

  /** Backs the file up before it is changed, once per snapshot. */
  trackEdit(absPath: string): Promise<void> {
    if (!isFileHistoryEnabled()) return Promise.resolve();
    return this.#serial(async () => {
      const trackingPath = this.#trackingPathOf(absPath);
      if (trackingPath === null) return;
      const status = await this.#entryAt(absPath);
      if (status === "refused" || status?.isSymlink) {
        console.warn(`[FileHistory] 经由链接的路径，不 track: ${absPath}`);
        return;
      }
      if (status && sizeOf(status) > MAX_TRACKED_FILE_BYTES) {
        console.warn(`[FileHistory] 文件超 ${MAX_TRACKED_FILE_BYTES}B，不 track: ${absPath}`);
        return;
      }
      const newest = this.#newestOrNew("pre-turn-");
      if (newest.trackedFileBackups.has(trackingPath)) return;
      const entry = await this.#createBackup(absPath, this.#nextVersion(trackingPath), status);
      newest.trackedFileBackups.set(trackingPath, entry);
      this.#tracked.add(trackingPath);
      await this.repo.upsertSnapshot(this.conversationId, newest);
    });
  }

  /** Records the tracked files' state for a new user message. */
  makeSnapshot(messageId: string): Promise<FileHistorySnapshot> {
    if (!isFileHistoryEnabled()) {
      return Promise.resolve({ messageId, trackedFileBackups: new Map(), timestamp: Date.now() });
    }
    return this.#serial(async () => {
      const previous = this.#snapshots.at(-1);
      const entries = new Map<string, FileBackup>();
      if (previous) {
        const paths = [...this.#tracked];
        const outcomes = valuesOrFirstError(
          await settleInOrder(paths, PARALLEL_CALLS, (p) => this.#snapshotEntry(p, previous.trackedFileBackups.get(p))),
        );
        outcomes.forEach((outcome, i) => {
          if (outcome.warning) console.warn(outcome.warning);
          if (outcome.entry) entries.set(paths[i]!, outcome.entry);
        });
      }
      const snapshot: FileHistorySnapshot = { messageId, trackedFileBackups: entries, timestamp: Date.now() };
      this.#append(snapshot);
      await this.repo.upsertSnapshot(this.conversationId, snapshot);
      return snapshot;
    });
  }

  /** Puts the tracked files back as they were at the message; answers the tracking paths restored or deleted. */
  rewind(messageId: string): Promise<string[]> {
    if (!isFileHistoryEnabled()) return Promise.reject(new Error(FILE_HISTORY_DISABLED_TEXT));
    return this.#serial(async () => {
      const target = this.#target(messageId);
      if (!target) throw new Error(`snapshot 不存在: ${messageId}`);
      const changed: string[] = [];
      for (const trackingPath of this.#tracked) {
        const name = this.#rewindBackupName(target, trackingPath);
        if (name === undefined) continue;
        const absPath = toAbsPath(this.workdir, trackingPath);
        const entry = await this.#entryAt(absPath);
        if (entry === "refused") {
          console.warn(`[FileHistory] 回退跳过经由链接的路径: ${trackingPath}`);
          continue;
        }
        if (name === null) {
          if (entry) {
            await fs.remove(absPath, this.#noLinks());
            changed.push(trackingPath);
          }
        } else if (entry?.isSymlink) {
          // A link put in the file's place goes itself; what it names is never written.
          await fs.remove(absPath, this.#noLinks());
          await this.#restoreBackup(absPath, name);
          changed.push(trackingPath);
        } else if (await this.#changedSince(absPath, name, 0, entry)) {
          await this.#restoreBackup(absPath, name);
          changed.push(trackingPath);
        }
      }
      return changed;
    });
  }

  /** How many files and lines a rewind to the message would change; null while off or for an unknown message. */
  async getDiffStats(messageId: string): Promise<DiffStats | null> {
    if (!isFileHistoryEnabled()) return null;
    const target = this.#target(messageId);
    if (!target) return null;
    const candidates: { trackingPath: string; name: string | null }[] = [];
    for (const trackingPath of this.#tracked) {
      const name = this.#rewindBackupName(target, trackingPath);
      if (name !== undefined) candidates.push({ trackingPath, name });
    }
    const texts = valuesOrFirstError(
      await settleInOrder(candidates, PARALLEL_CALLS, ({ trackingPath, name }) =>
        Promise.all([this.#currentText(toAbsPath(this.workdir, trackingPath)), name === null ? null : this.#readBackupText(name)]),
      ),
    );
    const { diffLines } = await import("diff");
    const stats = { filesChanged: [] as string[], insertions: 0, deletions: 0 };
    texts.forEach(([current, backup], i) => {
      // A path a link leads through is left alone by the rewind, and a link in a file's
      // place is replaced (or removed) by it, what the link names never read.
      if (current === "refused") return;
      if (current === "link") {
        stats.filesChanged.push(candidates[i]!.trackingPath);
        for (const change of diffLines("", backup ?? "")) if (change.added) stats.insertions += change.count;
        return;
      }
      if (current.text === backup) return;
      stats.filesChanged.push(candidates[i]!.trackingPath);
      // From the current text to the backup's: what the rewind brings back is "added".
      for (const change of diffLines(current.text ?? "", backup ?? "")) {
        if (change.added) stats.insertions += change.count;
        else if (change.removed) stats.deletions += change.count;
      }
    });
    return stats;
  }

  /**
   * Backs up the files in the working folder changed after `since` (`changedAt`) that the
   * newest snapshot does not cover yet; answers how many changed files it found.
   */
  scanForBashChanges(since: number): Promise<number> {
    if (!isFileHistoryEnabled()) return Promise.resolve(0);
    return this.#serial(async () => {
      const taken = await this.#changedFilesSince(since);
      if (taken.length === 0) return 0;
      const newest = this.#newestOrNew("bash-post-");
      const fresh = taken.filter((f) => !newest.trackedFileBackups.has(f.trackingPath));
      const outcomes = await settleInOrder(fresh, PARALLEL_CALLS, (f) =>
        this.#createBackup(f.absPath, this.#nextVersion(f.trackingPath), undefined),
      );
      let added = false;
      outcomes.forEach((outcome, i) => {
        const { absPath, trackingPath } = fresh[i]!;
        if (outcome.status === "rejected") {
          console.warn(`[FileHistory] bash post-hook backup 失败 ${absPath}:`, outcome.reason);
          return;
        }
        newest.trackedFileBackups.set(trackingPath, outcome.value);
        this.#tracked.add(trackingPath);
        added = true;
      });
      if (added) await this.repo.upsertSnapshot(this.conversationId, newest);
      return taken.length;
    });
  }

  // -------------------------------------------------------------------------

  /** Runs the operation after every one called before it, whether that one succeeded or not. */
  #serial<T>(operation: () => Promise<T>): Promise<T> {
    const result = this.#chain.then(operation);
    this.#chain = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }

  /**
   * The tracking path of a file to back up. A name with "\" in it is not tracked:
   * its tracking path would name another file, and a rewind would write that one.
   */
  #trackingPathOf(absPath: string): string | null {
    const trackingPath = toTrackingPath(this.workdir, absPath);
    if (trackingPath === null) return null;
    if (toAbsPath(this.workdir, trackingPath) !== resolveAbsolute(absPath)) {
      console.warn(`[FileHistory] 路径含反斜杠，不 track: ${absPath}`);
      return null;
    }
    return trackingPath;
  }

  #target(messageId: string): FileHistorySnapshot | undefined {
    return this.#snapshots.findLast((s) => s.messageId === messageId);
  }

  /**
   * The backup to return to: the target's own entry (which may say "did not
   * exist"), else the file's version-1 entry in the oldest snapshot that has one;
   * undefined when neither exists and the file is left alone.
   */
  #rewindBackupName(target: FileHistorySnapshot, trackingPath: string): string | null | undefined {
    const own = target.trackedFileBackups.get(trackingPath);
    if (own) return own.backupFileName;
    for (const snapshot of this.#snapshots) {
      const entry = snapshot.trackedFileBackups.get(trackingPath);
      if (entry?.version === 1) return entry.backupFileName;
    }
    return undefined;
  }

  /**
   * The version of a new entry: one more than the highest this path has in any
   * kept snapshot (1 for a path never seen). `#createBackup` passes over names
   * that are already written.
   */
  #nextVersion(trackingPath: string): number {
    let highest = 0;
    for (const snapshot of this.#snapshots) {
      const version = snapshot.trackedFileBackups.get(trackingPath)?.version ?? 0;
      if (version > highest) highest = version;
    }
    return highest + 1;
  }

  #newestOrNew(prefix: string): FileHistorySnapshot {
    const newest = this.#snapshots.at(-1);
    if (newest) return newest;
    const now = Date.now();
    const snapshot: FileHistorySnapshot = { messageId: `${prefix}${now}`, trackedFileBackups: new Map(), timestamp: now };
    this.#append(snapshot);
    return snapshot;
  }

  /**
   * Appends and keeps the newest `MAX_SNAPSHOTS`. The rows of the dropped ones go
   * in the background (their backup files stay), except a row that a kept
   * snapshot of the same message id still stands for.
   */
  #append(snapshot: FileHistorySnapshot): void {
    this.#snapshots.push(snapshot);
    if (this.#snapshots.length <= MAX_SNAPSHOTS) return;
    const dropped = this.#snapshots.splice(0, this.#snapshots.length - MAX_SNAPSHOTS);
    const kept = new Set(this.#snapshots.map((s) => s.messageId));
    for (const old of dropped) {
      if (kept.has(old.messageId)) continue;
      this.repo.deleteSnapshot(this.conversationId, old.messageId).catch(() => undefined);
    }
  }

  async #snapshotEntry(trackingPath: string, previous: FileBackup | undefined): Promise<SnapshotEntryOutcome> {
    const absPath = toAbsPath(this.workdir, trackingPath);
    const version = previous ? previous.version + 1 : this.#nextVersion(trackingPath);
    const status = await this.#entryAt(absPath);
    // What a link names is no file of the working folder: it is neither read nor backed up.
    if (status === "refused" || status?.isSymlink) return { warning: `[FileHistory] 经由链接的路径，跳过：${absPath}` };
    if (!status && !(await fs.exists(absPath, this.#noLinks()))) {
      return { entry: { backupFileName: null, version, backupTime: Date.now() } };
    }
    if (previous?.backupFileName && !(await this.#changedSince(absPath, previous.backupFileName, previous.backupTime, status))) {
      return { entry: previous };
    }
    if (status && sizeOf(status) > MAX_TRACKED_FILE_BYTES) {
      return { warning: `[FileHistory] 文件超限，跳过：${absPath}` };
    }
    return { entry: await this.#createBackup(absPath, version, status) };
  }

  /**
   * The change test: unchanged when last changed well before the backup was taken
   * (`changedAt`, see `MTIME_SLACK_MS`; 0: no time to go by), else when both decode to the
   * same text. A file that cannot be examined counts as changed, and so does one
   * above the size limit, which no backup is, without being read, and a link in
   * the file's place.
   */
  async #changedSince(absPath: string, name: string, backupTime: number, status: FileInfo | null | undefined): Promise<boolean> {
    const info = status === undefined ? await statOrNull(absPath, this.#noLinks()) : status;
    if (!info || info.isSymlink) return true;
    if (backupTime && changedAt(info) < backupTime - MTIME_SLACK_MS) return false;
    if (sizeOf(info) > MAX_TRACKED_FILE_BYTES) return true;
    const [current, backup] = await Promise.all([readText(absPath, this.#noLinks()), this.#readBackupText(name)]);
    return current !== backup;
  }

  #backupsFolder(): Promise<string> {
    if (!this.#folder) {
      const asking = backupsFolderOf(this.conversationId);
      this.#folder = asking;
      asking.catch(() => {
        if (this.#folder === asking) this.#folder = null;
      });
    }
    return this.#folder;
  }

  /** The names in the backups folder, listed once; this instance adds every name it writes. */
  #writtenNames(): Promise<Set<string>> {
    if (!this.#knownBackupNames) {
      const listing = this.#backupsFolder().then(async (folder) => {
        try {
          return new Set((await fs.readDir(folder)).map((e) => e.name));
        } catch {
          return new Set<string>();
        }
      });
      this.#knownBackupNames = listing;
      listing.catch(() => {
        if (this.#knownBackupNames === listing) this.#knownBackupNames = null;
      });
    }
    return this.#knownBackupNames;
  }

  async #readBackupText(name: string): Promise<string | null> {
    try {
      return await readText(`${await this.#backupsFolder()}/${name}`);
    } catch {
      return null;
    }
  }

  /**
   * Copies the file into the backups folder under the version's name, or notes
   * that it does not exist. A name already written is never written again: the
   * version then moves on to the first free one.
   */
  async #createBackup(absPath: string, version: number, status: FileInfo | null | undefined): Promise<FileBackup> {
    const info = status === undefined ? await this.#entryAt(absPath) : status;
    if (info === "refused" || info?.isSymlink) throw new Error(`经由链接的路径，不备份: ${absPath}`);
    if (!info && !(await fs.exists(absPath, this.#noLinks()))) return { backupFileName: null, version, backupTime: Date.now() };
    const [folder, written] = await Promise.all([this.#backupsFolder(), this.#writtenNames()]);
    let v = version;
    let name = await backupFileNameFor(absPath, v);
    while (written.has(name)) name = await backupFileNameFor(absPath, ++v);
    written.add(name);
    const target = `${folder}/${name}`;
    // The host copies from below the working folder without following a link, so that a link
    // swapped in after the look above fails the copy instead of bringing in what it names.
    const copy = { ...this.#noLinks(), toScope: true };
    try {
      await fs.copyFile(absPath, target, copy);
    } catch {
      await fs.mkdir(folder, { recursive: true });
      await fs.copyFile(absPath, target, copy);
    }
    return { backupFileName: name, version: v, backupTime: Date.now() };
  }

  /**
   * Calls that reach a tracked file (to back it up, compare or diff it, or rewind it):
   * below the working folder, following no link on the way, and taking a final link
   * as the entry itself (see `fs.Within`).
   */
  #noLinks(): { workdir: string; noLinks: true } {
    return { workdir: this.workdir, noLinks: true };
  }

  /** The text of a tracked file for the diff: null when it cannot be read, or what the rewind sees instead of a file. */
  async #currentText(absPath: string): Promise<{ text: string | null } | "link" | "refused"> {
    const entry = await this.#entryAt(absPath);
    if (entry === "refused") return "refused";
    if (entry?.isSymlink) return "link";
    return { text: await readText(absPath, this.#noLinks()) };
  }

  /**
   * What stands at a tracked path now, the path's own link included as itself;
   * null when nothing does, "refused" when a link on the way leads there.
   */
  async #entryAt(absPath: string): Promise<FileInfo | null | "refused"> {
    try {
      return await fs.stat(absPath, this.#noLinks());
    } catch (err) {
      return fs.isScopeRefusal(err) ? "refused" : null;
    }
  }

  async #restoreBackup(absPath: string, name: string): Promise<void> {
    const source = `${await this.#backupsFolder()}/${name}`;
    if (!(await fs.exists(source))) throw new Error(`backup 文件不存在: ${source}`);
    try {
      await fs.copyFile(source, absPath, this.#noLinks());
    } catch {
      const cut = Math.max(absPath.lastIndexOf("/"), absPath.lastIndexOf("\\"));
      if (cut <= 0) throw new Error(`无法解析 target dir from absPath: ${absPath}`);
      await fs.mkdir(absPath.slice(0, cut), { recursive: true, ...this.#noLinks() });
      await fs.copyFile(source, absPath, this.#noLinks());
    }
  }

  /**
   * The files a command changed: the host walks the working folder in one call
   * with the same ignore lists and limits, matched by the same rule (whole
   * folder names, file-name suffixes, A–Z without case); should it answer a
   * file that the tracking rules leave out, the walk is made here instead.
   */
  async #changedFilesSince(since: number): Promise<{ absPath: string; trackingPath: string }[]> {
    let scan: ModifiedFiles;
    try {
      scan = await fs.scanModified(this.workdir, since, {
        ignoreDirs: IGNORED_DIR_PATTERNS,
        ignoreSuffixes: IGNORED_FILE_SUFFIXES,
        maxFileBytes: MAX_TRACKED_FILE_BYTES,
        maxFiles: BASH_SCAN_MAX_FILES,
        maxTotalBytes: BASH_SCAN_MAX_TOTAL_BYTES,
      });
    } catch {
      return this.#walkChangedFiles(since);
    }
    const taken: { absPath: string; trackingPath: string }[] = [];
    for (const file of scan.files) {
      const trackingPath = toTrackingPath(this.workdir, file.path);
      if (trackingPath === null || toAbsPath(this.workdir, trackingPath) !== file.path) return this.#walkChangedFiles(since);
      taken.push({ absPath: file.path, trackingPath });
    }
    if (scan.stoppedBy === "bytes") console.warn(`[FileHistory] bash post-hook 触及总大小上限 ${BASH_SCAN_MAX_TOTAL_BYTES}B`);
    if (scan.stoppedBy === "files") console.warn(`[FileHistory] bash post-hook 触及文件数上限 ${BASH_SCAN_MAX_FILES}`);
    return taken;
  }

  /**
   * The same walk made here, one `read_dir` per folder and one `stat` per file:
   * depth-first in listing order for files changed after `since`, up to the
   * file-count and total-size limits. Ignored folders are not entered, links not
   * followed, folders that cannot be listed skipped.
   */
  async #walkChangedFiles(since: number): Promise<{ absPath: string; trackingPath: string }[]> {
    const taken: { absPath: string; trackingPath: string }[] = [];
    let total = 0;
    const walk = async (folder: string): Promise<boolean> => {
      let listing;
      try {
        listing = await fs.readDir(folder);
      } catch {
        return false;
      }
      const entries = listing.flatMap((entry) => {
        if (entry.isSymlink || !(entry.isDirectory || entry.isFile)) return [];
        const absPath = `${folder}/${entry.name}`;
        const trackingPath = toTrackingPath(this.workdir, absPath, entry.isDirectory);
        // A name with "\" gets the tracking path of another file: left alone.
        if (trackingPath === null || toAbsPath(this.workdir, trackingPath) !== absPath) return [];
        return [{ absPath, trackingPath, isDirectory: entry.isDirectory }];
      });
      // The files' status is asked a few ahead of the one being looked at.
      const files = entries.filter((e) => !e.isDirectory);
      const statuses: Promise<FileInfo | null>[] = [];
      const statusAt = (k: number) => (statuses[k] ??= statOrNull(files[k]!.absPath, this.#noLinks()));
      let fileIndex = 0;
      for (const entry of entries) {
        if (entry.isDirectory) {
          if (await walk(entry.absPath)) return true;
          continue;
        }
        const k = fileIndex++;
        for (let j = k; j < Math.min(files.length, k + PARALLEL_CALLS); j++) void statusAt(j);
        const info = await statusAt(k);
        if (!info || info.isSymlink || changedAt(info) <= since) continue;
        const size = sizeOf(info);
        if (size > MAX_TRACKED_FILE_BYTES) continue;
        total += size;
        if (total > BASH_SCAN_MAX_TOTAL_BYTES) {
          console.warn(`[FileHistory] bash post-hook 触及总大小上限 ${BASH_SCAN_MAX_TOTAL_BYTES}B`);
          return true;
        }
        taken.push({ absPath: entry.absPath, trackingPath: entry.trackingPath });
        if (taken.length >= BASH_SCAN_MAX_FILES) {
          console.warn(`[FileHistory] bash post-hook 触及文件数上限 ${BASH_SCAN_MAX_FILES}`);
          return true;
        }
      }
      return false;
    };
    await walk(this.workdir);
    return taken;
  }
}

// ---------------------------------------------------------------------------
// One instance per conversation and run

const instances = new Map<string, Promise<FileHistory>>();

/**
 * The one file history of the conversation. The first call of a run creates and
 * loads it; every later call, one made during that load included, gets the same
 * instance (and its `workdir` is not used). A failed load is not kept.
 */
export function getFileHistory(conversationId: string, workdir: string): Promise<FileHistory> {
  const cached = instances.get(conversationId);
  if (cached) return cached;
  try {
    checkConversationId(conversationId);
    if (!isAbsolutePath(workdir)) throw new Error(`workdir 必须是绝对路径: ${workdir}`);
  } catch (err) {
    return Promise.reject(err);
  }
  const history = new FileHistory(conversationId, workdir);
  const loading = history.load().then(() => history);
  instances.set(conversationId, loading);
  loading.catch(() => {
    if (instances.get(conversationId) === loading) instances.delete(conversationId);
  });
  return loading;
}

/** Drops the conversation's cached instance (its conversation was deleted). */
export function releaseFileHistory(conversationId: string): void {
  instances.delete(conversationId);
}

/** Removes the conversation's backups folder with everything in it; a failure to remove is ignored. */
export async function deleteFileHistoryBackups(conversationId: string): Promise<void> {
  const folder = await backupsFolderOf(conversationId);
  try {
    await fs.remove(folder, { recursive: true });
  } catch {
    // Nothing there, or already gone.
  }
}

/** What the chat service does for each new user message: the conversation's snapshot for it. */
export async function snapshotUserMessage(
  conversationId: string,
  workdir: string,
  messageId: string,
): Promise<FileHistorySnapshot> {
  return (await getFileHistory(conversationId, workdir)).makeSnapshot(messageId);
}
