// Walks of the working folder. Symbolic links are passed over, so a walk never
// leaves the folder or loops.
import type { DirEntry } from "../../platform/fs";
import type { FileService } from "./file_service";

/** The folder a walk never enters, nor any tool lists. */
export const HIDDEN_SEGMENT = ".yq";

export function hasSegment(relative: string, names: ReadonlySet<string> | string): boolean {
  const segments = relative.split(/[\\/]/);
  return typeof names === "string" ? segments.includes(names) : segments.some((s) => names.has(s));
}

export function childPath(folder: string, name: string): string {
  return `${folder.replace(/[\\/]+$/, "")}/${name}`;
}

export function childRelative(relative: string, name: string): string {
  return relative === "" ? name : `${relative}/${name}`;
}

async function listOrNull(files: FileService, folder: string): Promise<DirEntry[] | null> {
  try {
    return await files.readDir(folder);
  } catch {
    return null;
  }
}

/** What a visit answers: "stop" ends the whole walk. */
export type VisitAnswer = "stop" | void;

/**
 * Visits every file below the start folder: a folder's files in listing order,
 * then its sub-folders, the last listed first. Folders that cannot be listed and
 * folders with a ".yq" segment are passed over. The walk checks the signal before
 * each entry.
 */
export async function walkWorkdirFiles(
  files: FileService,
  start: { absolute: string; relative: string },
  visit: (absolute: string, relative: string) => VisitAnswer | Promise<VisitAnswer>,
  signal?: AbortSignal,
): Promise<void> {
  const stack = [start];
  while (stack.length > 0) {
    const folder = stack.pop()!;
    const entries = await listOrNull(files, folder.absolute);
    if (!entries) continue;
    const subfolders: { absolute: string; relative: string }[] = [];
    for (const entry of entries) {
      if (signal?.aborted) return;
      if (entry.isSymlink) continue;
      const absolute = childPath(folder.absolute, entry.name);
      const relative = childRelative(folder.relative, entry.name);
      if (entry.isDirectory) {
        if (!hasSegment(relative, HIDDEN_SEGMENT)) subfolders.push({ absolute, relative });
      } else if (entry.isFile) {
        if ((await visit(absolute, relative)) === "stop") return;
      }
    }
    stack.push(...subfolders);
  }
}

export const WALK_FILES_LIMIT = 1000;

/**
 * Every file below a folder, depth first in listing order, at most `limit`; with
 * the path relative to the folder. Warns once when the limit is reached.
 */
export async function walkFilesRecursive(
  files: FileService,
  folder: string,
  limit: number = WALK_FILES_LIMIT,
): Promise<{ absolute: string; relative: string }[]> {
  const out: { absolute: string; relative: string }[] = [];
  const walk = async (absolute: string, relative: string): Promise<boolean> => {
    const entries = await listOrNull(files, absolute);
    if (!entries) return true;
    for (const entry of entries) {
      if (entry.isSymlink) continue;
      const childAbs = childPath(absolute, entry.name);
      const childRel = childRelative(relative, entry.name);
      if (entry.isDirectory) {
        if (!(await walk(childAbs, childRel))) return false;
      } else if (entry.isFile) {
        out.push({ absolute: childAbs, relative: childRel });
        if (out.length >= limit) {
          console.warn(`[file-history] walkFilesRecursive 触及 ${limit} 上限，剩余不 track: ${folder}`);
          return false;
        }
      }
    }
    return true;
  };
  await walk(folder, "");
  return out;
}
