// The part of the working folder's file calls that the file tools' helpers use.
import type { WorkdirFiles } from "../../engine/workdir_files";

export type FileService = Pick<
  WorkdirFiles,
  "exists" | "mkdir" | "readDir" | "readFile" | "writeFile" | "remove" | "rename" | "copyFile" | "stat"
>;

/** The stat of a path, or null when the query fails. */
export async function statOrNull(files: Pick<FileService, "stat">, path: string): Promise<Awaited<ReturnType<FileService["stat"]>> | null> {
  try {
    return await files.stat(path);
  } catch {
    return null;
  }
}
