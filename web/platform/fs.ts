// The host's file-system service. Every path must be absolute and inside the
// file-system scope (the documents folder's "kelvro" folder, the local data
// folder, and folders granted at run time); other paths are refused with the
// host's error text. Bytes travel as Base64 text.
import { bytesToBase64, base64ToBytes } from "./base64";
import { callService } from "./service";

const SERVICE = "fs";

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  /** A symbolic link is neither a directory nor a file here (it is not followed). */
  isSymlink: boolean;
}

export interface FileInfo {
  size: number;
  /** Modification time, milliseconds since the Unix epoch; programs can set it to any value. */
  mtime: number;
  /** Status-change time (every write, rename or link moves it to the present; nothing sets it back), epoch milliseconds. */
  ctime: number;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
}

export { base64ToBytes, bytesToBase64 } from "./base64";

/**
 * A call made for a working folder: the path must lie below `workdir` as written
 * and is resolved below it name by name, a link followed only while it stays
 * inside (with `noLinks`, none at all; a final link is then the entry itself).
 * The calls that change something are refused on a way into a ".git" folder.
 * Every call for a working folder, and one with `ownFolders: false` (a tool's
 * read of a file it was handed by name), keeps out of the application's own
 * configuration, data, cache and state folders.
 * A path that breaks a rule is refused like one outside the scope
 * (`isScopeRefusal`).
 */
export interface Within {
  workdir?: string;
  noLinks?: boolean;
  ownFolders?: false;
}

function within(options: Within): Within {
  const out: Within = {};
  if (options.workdir !== undefined) out.workdir = options.workdir;
  if (options.noLinks) out.noLinks = true;
  if (options.ownFolders === false) out.ownFolders = false;
  return out;
}

/** True for the host's refusal of a path outside the file-system scope (or leading out of a working folder). */
export function isScopeRefusal(err: unknown): boolean {
  const text = err instanceof Error ? err.message : String(err);
  return text.startsWith("path not allowed by the scope of the main window: ");
}

/**
 * True when a file or folder exists at the path. With `write`, a path of a
 * working folder that a change could not reach (see `Within`) is refused.
 */
export function exists(path: string, options: Within & { write?: boolean } = {}): Promise<boolean> {
  return callService<boolean>(SERVICE, "exists", { path, ...within(options), ...(options.write ? { write: true } : {}) });
}

/** Creates a folder; with `recursive`, its missing parents too (and an existing folder is fine). */
export function mkdir(path: string, options: Within & { recursive?: boolean } = {}): Promise<void> {
  return callService<void>(SERVICE, "mkdir", { path, recursive: options.recursive ?? false, ...within(options) });
}

/** The entries of a folder, in the order the file system lists them. */
export function readDir(path: string, options: Within = {}): Promise<DirEntry[]> {
  return callService<DirEntry[]>(SERVICE, "read_dir", { path, ...within(options) });
}

/** The whole file as bytes. */
export async function readFile(path: string, options: Within = {}): Promise<Uint8Array> {
  return base64ToBytes(await callService<string>(SERVICE, "read_file", { path, ...within(options) }));
}

/** The whole file decoded as UTF-8 (a leading byte-order mark dropped). */
export function readTextFile(path: string, options: Within = {}): Promise<string> {
  return callService<string>(SERVICE, "read_text_file", { path, ...within(options) });
}

/**
 * At most `maxBytes` bytes from the start of a file, decoded as UTF-8 (a character the limit
 * would cut is left out), and the file's whole size in bytes.
 */
export async function readTextFileHead(
  path: string,
  maxBytes: number,
  options: Within = {},
): Promise<{ text: string; size: number }> {
  const [info, text] = await Promise.all([
    stat(path, options),
    callService<string>(SERVICE, "read_text_file", { path, maxBytes, ...within(options) }),
  ]);
  return { text, size: info.size };
}

/** Creates or overwrites a file with bytes (or appends them). */
export function writeFile(path: string, data: Uint8Array, options: Within & { append?: boolean } = {}): Promise<void> {
  return callService<void>(SERVICE, "write_file", {
    path,
    data: bytesToBase64(data),
    append: options.append ?? false,
    ...within(options),
  });
}

/** Creates or overwrites a file with UTF-8 text (or appends it). */
export function writeTextFile(path: string, contents: string, options: Within & { append?: boolean } = {}): Promise<void> {
  return callService<void>(SERVICE, "write_text_file", { path, contents, append: options.append ?? false, ...within(options) });
}

/** Removes a file or an empty folder; with `recursive`, a folder with everything below it. */
export function remove(path: string, options: Within & { recursive?: boolean } = {}): Promise<void> {
  return callService<void>(SERVICE, "remove", { path, recursive: options.recursive ?? false, ...within(options) });
}

/** Renames, replacing a file of the new name. Fails across file systems. */
export function rename(oldPath: string, newPath: string, options: Within = {}): Promise<void> {
  return callService<void>(SERVICE, "rename", { oldPath, newPath, ...within(options) });
}

/**
 * Copies a file byte for byte, overwriting the target; fails when the target's folder is missing.
 * With `workdir`, `toScope` lets the target lie elsewhere in the scope (a backup of a file of the
 * folder, the source still reached below it).
 */
export function copyFile(fromPath: string, toPath: string, options: Within & { toScope?: boolean } = {}): Promise<void> {
  return callService<void>(SERVICE, "copy_file", { fromPath, toPath, ...within(options), ...(options.toScope ? { toScope: true } : {}) });
}

/**
 * Copies a file as `copyFile` does and answers the SHA-256 (lower-case hex) and size of exactly
 * the bytes the copy received, computed by the host while copying.
 */
export function copyFileHashed(fromPath: string, toPath: string, options: Within = {}): Promise<{ sha256: string; size: number }> {
  return callService<{ sha256: string; size: number }>(SERVICE, "copy_file", { fromPath, toPath, digest: "sha256", ...within(options) });
}

/** Size, modification time and kind of a path (links followed; `isSymlink` tells of the path itself). */
export function stat(path: string, options: Within = {}): Promise<FileInfo> {
  return callService<FileInfo>(SERVICE, "stat", { path, ...within(options) });
}

/** What `scanModified` passes over and where it stops. */
export interface ModifiedScanOptions {
  /** Folder names ("node_modules/", the final "/" optional): a folder of that name at any depth is not entered. */
  ignoreDirs?: readonly string[];
  /** Files whose name ends with one of these are passed over. Both lists compare A–Z without case. */
  ignoreSuffixes?: readonly string[];
  /** Files larger than this are passed over. */
  maxFileBytes?: number;
  /** The walk stops once it has taken this many files ("files"). */
  maxFiles?: number;
  /** The walk stops, without taking the file, once the sizes taken would pass this ("bytes"). */
  maxTotalBytes?: number;
}

export interface ModifiedFiles {
  /** The folder joined with "/" and each name down to the file, in walk order. */
  files: { path: string; size: number }[];
  stoppedBy: "files" | "bytes" | null;
}

/**
 * The regular files below a folder whose modification time is later than `since`
 * (epoch milliseconds), walked on the host in one call: depth first, entries in the
 * order the file system lists them, links never followed, names holding "\" and
 * ignored entries passed over (an ignored folder is not entered).
 */
export function scanModified(path: string, since: number, options: ModifiedScanOptions = {}): Promise<ModifiedFiles> {
  return callService<ModifiedFiles>(SERVICE, "scan_modified", { path, since, ...options });
}

/**
 * The nearest of the file names (in order) in the folder or one of at most `parents` folders
 * above it, read as text, in one call; a candidate outside the scope, missing or unreadable
 * counts as absent. Null when none was found.
 */
export function findNearestTextFile(
  folder: string,
  names: readonly string[],
  parents: number,
): Promise<{ path: string; contents: string } | null> {
  return callService<{ path: string; contents: string } | null>(SERVICE, "find_nearest_text_file", { path: folder, names, parents });
}

/**
 * A file being written chunk by chunk, so that a large download never sits in
 * the page whole. Chunks are written in the order of the calls, one request at a
 * time. After a chunk has failed, later chunks are refused with the same error
 * (the file would have a gap); `close` still releases the handle.
 */
export class FileWriter {
  #queue: Promise<void> = Promise.resolve();
  #closed = false;
  #failure: unknown = null;

  constructor(readonly rid: number) {}

  /** Appends one chunk. */
  write(chunk: Uint8Array): Promise<void> {
    if (this.#closed) return Promise.reject("file handle " + this.rid + " is closed");
    return this.#send({ rid: this.rid, data: bytesToBase64(chunk) }, false);
  }

  /** Writes nothing more and releases the handle. Closing twice does nothing. */
  close(): Promise<void> {
    if (this.#closed) return this.#queue;
    this.#closed = true;
    return this.#send({ rid: this.rid, close: true }, true);
  }

  #send(args: Record<string, unknown>, always: boolean): Promise<void> {
    const next = this.#queue.then(() => {
      if (!always && this.#failure !== null) return Promise.reject(this.#failure);
      return callService<void>(SERVICE, "write", args);
    });
    this.#queue = next.catch((err: unknown) => {
      if (this.#failure === null) this.#failure = err;
    });
    return next;
  }
}

/** Opens a file for a streamed write: created or emptied, or appended to with `append`. */
export async function create(path: string, options: Within & { append?: boolean } = {}): Promise<FileWriter> {
  const rid = await callService<number>(SERVICE, "open", { path, append: options.append ?? false, ...within(options) });
  return new FileWriter(rid);
}
