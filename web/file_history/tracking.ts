// Which files of a working folder the file history looks after, where their
// backups live, and what the backups are called. Pure, except the digest.

import ignoreLists from "./ignore_lists.json";

/** Snapshots kept per conversation. */
export const MAX_SNAPSHOTS = 100;
/** A larger file is never backed up (10 MiB). */
export const MAX_TRACKED_FILE_BYTES = 10_485_760;
/** Files taken by one scan after a shell command. */
export const BASH_SCAN_MAX_FILES = 1000;
/** Total size of the files taken by one scan after a shell command (100 MiB). */
export const BASH_SCAN_MAX_TOTAL_BYTES = 104_857_600;

/** A folder of one of these names, at any depth, is never tracked nor entered. */
export const IGNORED_DIR_PATTERNS: readonly string[] = ignoreLists.folders;

/** A file whose name ends with one of these is never tracked. */
export const IGNORED_FILE_SUFFIXES: readonly string[] = ignoreLists.fileSuffixes;

/** Lower case for A–Z only, letter by letter, as the host's scan compares. */
function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (letter) => letter.toLowerCase());
}

const FOLDER_NAMES = new Set(IGNORED_DIR_PATTERNS.map((p) => asciiLower(p.replace(/\/$/, ""))));
const LOWER_SUFFIXES = IGNORED_FILE_SUFFIXES.map(asciiLower);

/**
 * True for a relative path ("/" between names) that the ignore lists exclude:
 * one of its folders has an ignored name, or, for a file, its name ends with
 * an ignored suffix. Letters A–Z compare without case. The last name is a
 * folder's own when `isFolder` is set.
 */
export function isIgnoredTrackingPath(relative: string, isFolder = false): boolean {
  const names = asciiLower(relative).split("/");
  const fileName = isFolder ? null : names.pop()!;
  if (names.some((name) => FOLDER_NAMES.has(name))) return true;
  return fileName !== null && LOWER_SUFFIXES.some((suffix) => fileName.endsWith(suffix));
}

/** Absolute in the host's form: beginning with "/". */
export function isAbsolutePath(path: string): boolean {
  return path.startsWith("/");
}

/**
 * An absolute path with "//", "." and ".." folded (".." at the root stays at
 * the root) and no trailing "/", as the host's path service resolves it.
 */
export function resolveAbsolute(path: string): string {
  const parts: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") parts.pop();
    else parts.push(part);
  }
  return "/" + parts.join("/");
}

/**
 * The path of a file relative to the working folder, with "/" separators, or
 * null for a path that is not absolute, not below the folder, the folder itself,
 * or ignored. `isFolder` asks for a folder's own path (to walk it).
 */
export function toTrackingPath(workdir: string, absPath: string, isFolder = false): string | null {
  if (!isAbsolutePath(absPath) || !isAbsolutePath(workdir)) return null;
  const folder = resolveAbsolute(workdir);
  const resolved = resolveAbsolute(absPath);
  const base = folder === "/" ? "" : folder;
  if (!resolved.startsWith(base + "/")) return null;
  const relative = resolved
    .slice(base.length)
    .replace(/^[/\\]+/, "")
    .replace(/\\/g, "/");
  if (relative === "" || isIgnoredTrackingPath(relative, isFolder)) return null;
  return relative;
}

/** The absolute path of a tracking path: the working folder joined with it, normalised. */
export function toAbsPath(workdir: string, trackingPath: string): string {
  return resolveAbsolute(workdir + "/" + trackingPath);
}

/** The form of every backup file name: 16 hexadecimal digits, "@v" and the version. */
export const BACKUP_FILE_NAME = /^[0-9a-f]{16}@v[1-9][0-9]*$/;

const utf8 = new TextEncoder();

/**
 * The backup file's name for a file and a version: the first 8 bytes of the
 * SHA-256 digest of the path's UTF-8 bytes as 16 lower-case hexadecimal digits,
 * "@v" and the version.
 */
export async function backupFileNameFor(absPath: string, version: number): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", utf8.encode(absPath)));
  let hex = "";
  for (const byte of digest.subarray(0, 8)) hex += byte.toString(16).padStart(2, "0");
  return `${hex}@v${version}`;
}

/**
 * True when the conversation id can name a folder of its own below the backups
 * folder: not empty, no separator or NUL, not "." or "..".
 */
export function isSafeFolderName(name: string): boolean {
  return name !== "" && name !== "." && name !== ".." && !/[/\\\0]/.test(name);
}
