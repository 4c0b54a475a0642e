// The host's path service: the application's folders and path arithmetic in the
// host's form ("/" separators; absolute means beginning with "/").
import { callService } from "./service";

const SERVICE = "path";

/** The separator of path components. */
export const sep = "/";

/** Separator of the entries of a search path. */
export const delimiter = ":";

export type BaseDirectory = "Document" | "AppLocalData" | "AppConfig" | "Temp" | "Resource" | "Home";

/** A folder of the application; rejects when the platform cannot name it. */
export function resolveDirectory(directory: BaseDirectory, path?: string): Promise<string> {
  return callService<string>(SERVICE, "resolve_directory", path === undefined ? { directory } : { directory, path });
}

// The host names the documents folder once, at its start, and many steps of a turn ask for
// it (the working folder, memory, skills, agents, tool results): it is asked of the host once
// (an answer that failed is not kept).
let documents: Promise<string> | null = null;

/** The user's documents folder. */
export function documentDir(): Promise<string> {
  if (documents) return documents;
  const answer = resolveDirectory("Document");
  documents = answer;
  answer.catch(() => {
    if (documents === answer) documents = null;
  });
  return answer;
}

/** The application's local data folder. */
export const appLocalDataDir = (): Promise<string> => resolveDirectory("AppLocalData");
/** The application's configuration folder (holds the database and the window state). */
export const appConfigDir = (): Promise<string> => resolveDirectory("AppConfig");
/** The temporary folder. */
export const tempDir = (): Promise<string> => resolveDirectory("Temp");
/** The folder of the application's bundled resources. */
export const resourceDir = (): Promise<string> => resolveDirectory("Resource");
/** The user's home folder. */
export const homeDir = (): Promise<string> => resolveDirectory("Home");

/** Joins the parts with "/" and normalizes the result ("." when empty). */
export function join(...paths: string[]): Promise<string> {
  return callService<string>(SERVICE, "join", { paths });
}

/** Folds "//", "." and ".." (leading ".." kept for relative paths); a trailing "/" stays. */
export function normalize(path: string): Promise<string> {
  return callService<string>(SERVICE, "normalize", { path });
}

/**
 * An absolute path: the parts from the last absolute one on, after the host's
 * current folder when none is absolute, normalized, without a trailing "/".
 */
export function resolve(...paths: string[]): Promise<string> {
  return callService<string>(SERVICE, "resolve", { paths });
}

/** The parent folder: "/a" for "/a/b", "/" for "/a" and "/", "." for a bare name. */
export function dirname(path: string): Promise<string> {
  return callService<string>(SERVICE, "dirname", { path });
}

/** The last component; with `ext`, that ending removed (unless it is the whole name). */
export function basename(path: string, ext?: string): Promise<string> {
  return callService<string>(SERVICE, "basename", ext === undefined ? { path } : { path, ext });
}

/** The extension with its dot (".md"), or "" (also for names such as ".bashrc"). */
export function extname(path: string): Promise<string> {
  return callService<string>(SERVICE, "extname", { path });
}

export function isAbsolute(path: string): Promise<boolean> {
  return callService<boolean>(SERVICE, "is_absolute", { path });
}
