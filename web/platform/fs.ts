// The host's file-system service. Every path must be absolute and inside the
// file-system scope (the documents folder's "kelvro" folder, the local data
// folder, and folders granted at run time); other paths are refused with the
// host's error text. Bytes travel as Base64 text.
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
  /** Modification time, milliseconds since the Unix epoch. */
  mtime: number;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
}

const CHUNK = 0x8000;

type NativeBase64 = { toBase64?: () => string };
type NativeFromBase64 = { fromBase64?: (text: string) => Uint8Array };

/** Base64 text of bytes: the engine's own encoder where it has one, else in slices (so large arrays do not overflow the call stack). */
export function bytesToBase64(bytes: Uint8Array): string {
  const native = (bytes as Uint8Array & NativeBase64).toBase64;
  if (typeof native === "function") return native.call(bytes);
  let binary = "";
  for (let i = 0; i < bytes.length; i += CHUNK) {
    binary += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  }
  return btoa(binary);
}

/** Bytes of Base64 text. */
export function base64ToBytes(text: string): Uint8Array {
  const native = (Uint8Array as unknown as NativeFromBase64).fromBase64;
  if (typeof native === "function") return native(text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/** True when a file or folder exists at the path. */
export function exists(path: string): Promise<boolean> {
  return callService<boolean>(SERVICE, "exists", { path });
}

/** Creates a folder; with `recursive`, its missing parents too (and an existing folder is fine). */
export function mkdir(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  return callService<void>(SERVICE, "mkdir", { path, recursive: options.recursive ?? false });
}

/** The entries of a folder, in the order the file system lists them. */
export function readDir(path: string): Promise<DirEntry[]> {
  return callService<DirEntry[]>(SERVICE, "read_dir", { path });
}

/** The whole file as bytes. */
export async function readFile(path: string): Promise<Uint8Array> {
  return base64ToBytes(await callService<string>(SERVICE, "read_file", { path }));
}

/** The whole file decoded as UTF-8 (a leading byte-order mark dropped). */
export function readTextFile(path: string): Promise<string> {
  return callService<string>(SERVICE, "read_text_file", { path });
}

/**
 * At most `maxBytes` bytes from the start of a file, decoded as UTF-8 (a character the limit
 * would cut is left out), and the file's whole size in bytes.
 */
export async function readTextFileHead(path: string, maxBytes: number): Promise<{ text: string; size: number }> {
  const [info, text] = await Promise.all([stat(path), callService<string>(SERVICE, "read_text_file", { path, maxBytes })]);
  return { text, size: info.size };
}

/** Creates or overwrites a file with bytes (or appends them). */
export function writeFile(path: string, data: Uint8Array, options: { append?: boolean } = {}): Promise<void> {
  return callService<void>(SERVICE, "write_file", {
    path,
    data: bytesToBase64(data),
    append: options.append ?? false,
  });
}

/** Creates or overwrites a file with UTF-8 text (or appends it). */
export function writeTextFile(path: string, contents: string, options: { append?: boolean } = {}): Promise<void> {
  return callService<void>(SERVICE, "write_text_file", { path, contents, append: options.append ?? false });
}

/** Removes a file or an empty folder; with `recursive`, a folder with everything below it. */
export function remove(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  return callService<void>(SERVICE, "remove", { path, recursive: options.recursive ?? false });
}

/** Renames, replacing a file of the new name. Fails across file systems. */
export function rename(oldPath: string, newPath: string): Promise<void> {
  return callService<void>(SERVICE, "rename", { oldPath, newPath });
}

/** Copies a file byte for byte, overwriting the target; fails when the target's folder is missing. */
export function copyFile(fromPath: string, toPath: string): Promise<void> {
  return callService<void>(SERVICE, "copy_file", { fromPath, toPath });
}

/** Size, modification time and kind of a path (links followed; `isSymlink` tells of the path itself). */
export function stat(path: string): Promise<FileInfo> {
  return callService<FileInfo>(SERVICE, "stat", { path });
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
export async function create(path: string, options: { append?: boolean } = {}): Promise<FileWriter> {
  const rid = await callService<number>(SERVICE, "open", { path, append: options.append ?? false });
  return new FileWriter(rid);
}
