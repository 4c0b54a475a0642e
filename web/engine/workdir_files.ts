// The file calls of a tool, bound to its conversation's working folder. Every call
// names the folder to the host, which resolves the path below it name by name: a
// path that leads out of it (as written, through ".." or through a link on the way,
// one swapped in after a check included) is refused, and a change is refused on a
// way into its ".git". A tool gets this object in its context and has no other way
// to the file service, so no call can go out unconfined by a forgotten option.
import { fs, path } from "../platform";
import type { BodySaved } from "../platform/http";
import { asPathRefusal, type WorkdirAccess, type WorkdirLocator } from "./workdir";

/** A reply whose body the host can write into a file. */
export interface SavableReply {
  saveBody(path: string, options: { limit?: number; workdir?: string }): Promise<BodySaved>;
}

type DirEntry = fs.DirEntry;
type FileInfo = fs.FileInfo;

/** The host's file calls as the working-folder object makes them (a test may make one fail). */
export interface HostFiles {
  exists: typeof fs.exists;
  mkdir: typeof fs.mkdir;
  readDir: typeof fs.readDir;
  readFile: typeof fs.readFile;
  readTextFile: typeof fs.readTextFile;
  readTextFileHead: typeof fs.readTextFileHead;
  writeFile: typeof fs.writeFile;
  writeTextFile: typeof fs.writeTextFile;
  remove: typeof fs.remove;
  rename: typeof fs.rename;
  copyFile: typeof fs.copyFile;
  stat: typeof fs.stat;
  create: typeof fs.create;
  saveBody(reply: SavableReply, path: string, options: { limit?: number; workdir?: string }): Promise<BodySaved>;
}

export const hostFiles: HostFiles = {
  exists: (p, o) => fs.exists(p, o),
  mkdir: (p, o) => fs.mkdir(p, o),
  readDir: (p, o) => fs.readDir(p, o),
  readFile: (p, o) => fs.readFile(p, o),
  readTextFile: (p, o) => fs.readTextFile(p, o),
  readTextFileHead: (p, n, o) => fs.readTextFileHead(p, n, o),
  writeFile: (p, d, o) => fs.writeFile(p, d, o),
  writeTextFile: (p, t, o) => fs.writeTextFile(p, t, o),
  remove: (p, o) => fs.remove(p, o),
  rename: (a, b, o) => fs.rename(a, b, o),
  copyFile: (a, b, o) => fs.copyFile(a, b, o),
  stat: (p, o) => fs.stat(p, o),
  create: (p, o) => fs.create(p, o),
  saveBody: (reply, p, o) => reply.saveBody(p, o),
};

/** Reads of a file outside the working folder, checked against the file-system scope (and never of the application's own folders). */
export interface OutsideFiles {
  exists(path: string): Promise<boolean>;
  stat(path: string): Promise<FileInfo>;
  readFile(path: string): Promise<Uint8Array>;
}

/** The file calls of one conversation's working folder. Paths are absolute (see `resolve`). */
export interface WorkdirFiles {
  /** The working folder, absolute, created when missing. */
  folder(): Promise<string>;
  /** The absolute path of a path relative to the folder, or null when it is refused (see `WorkdirLocator.resolveInWorkdir`). */
  resolve(relative: string, access?: WorkdirAccess): Promise<string | null>;
  /** With `write`, a path that a change could not reach is refused. */
  exists(path: string, options?: { write?: boolean }): Promise<boolean>;
  mkdir(path: string, options?: { recursive?: boolean }): Promise<void>;
  readDir(path: string, options?: { noLinks?: boolean }): Promise<DirEntry[]>;
  readFile(path: string): Promise<Uint8Array>;
  readTextFile(path: string): Promise<string>;
  readTextFileHead(path: string, maxBytes: number): Promise<{ text: string; size: number }>;
  writeFile(path: string, data: Uint8Array, options?: { append?: boolean }): Promise<void>;
  writeTextFile(path: string, contents: string, options?: { append?: boolean }): Promise<void>;
  remove(path: string, options?: { recursive?: boolean }): Promise<void>;
  rename(oldPath: string, newPath: string): Promise<void>;
  copyFile(fromPath: string, toPath: string): Promise<void>;
  stat(path: string): Promise<FileInfo>;
  /** A streamed write of a file of the folder. */
  create(path: string, options?: { append?: boolean }): Promise<fs.FileWriter>;
  /** Has the host write a reply's body into a file of the folder. */
  saveBody(reply: SavableReply, path: string, options?: { limit?: number }): Promise<BodySaved>;
  /** Reads outside the folder, asked for by name: a file the user handed over by its absolute path, or one the library holds. */
  readonly outsideWorkdir: OutsideFiles;
}

const NOT_OWN = { ownFolders: false } as const;

/** The file calls of the conversation's working folder, as `locator` finds it. */
export function workdirFiles(locator: WorkdirLocator, conversationId: string, host: HostFiles = hostFiles): WorkdirFiles {
  const folder = () => locator.ensureWorkdir(conversationId);
  const at = async () => ({ workdir: await folder() });
  return {
    folder,
    resolve: (relative, access) => locator.resolveInWorkdir(conversationId, relative, access),
    exists: async (p, o) => host.exists(p, { ...o, ...(await at()) }),
    mkdir: async (p, o) => host.mkdir(p, { ...o, ...(await at()) }),
    readDir: async (p, o) => host.readDir(p, { ...o, ...(await at()) }),
    readFile: async (p) => host.readFile(p, await at()),
    readTextFile: async (p) => host.readTextFile(p, await at()),
    readTextFileHead: async (p, n) => host.readTextFileHead(p, n, await at()),
    writeFile: async (p, d, o) => host.writeFile(p, d, { ...o, ...(await at()) }),
    writeTextFile: async (p, t, o) => host.writeTextFile(p, t, { ...o, ...(await at()) }),
    remove: async (p, o) => host.remove(p, { ...o, ...(await at()) }),
    rename: async (a, b) => host.rename(a, b, await at()),
    copyFile: async (a, b) => host.copyFile(a, b, await at()),
    stat: async (p) => host.stat(p, await at()),
    create: async (p, o) => host.create(p, { ...o, ...(await at()) }),
    saveBody: async (reply, p, o) => host.saveBody(reply, p, { ...o, ...(await at()) }),
    // Reads for a tool all the same: never of the application's own folders.
    outsideWorkdir: {
      exists: (p) => host.exists(p, NOT_OWN),
      stat: (p) => host.stat(p, NOT_OWN),
      readFile: (p) => host.readFile(p, NOT_OWN),
    },
  };
}

/**
 * Writes the bytes into the working folder's root under the name, below that folder:
 * a link of that name that leads out of it is refused, not followed. Answers the absolute path.
 */
export async function writeIntoWorkdir(files: WorkdirFiles, name: string, bytes: Uint8Array): Promise<string> {
  const absPath = await path.join(await files.folder(), name);
  await files.writeFile(absPath, bytes).catch((err: unknown) => {
    throw asPathRefusal(err, name);
  });
  return absPath;
}

/** True for the host's refusal of a path outside the scope or leading out of the working folder. */
export const isScopeRefusal = fs.isScopeRefusal;
