// The part of the host's file service the file tools use, as one record, so a
// test can make one call fail while the others stay real.
import { fs } from "../../platform";

export interface FileService {
  exists: typeof fs.exists;
  mkdir: typeof fs.mkdir;
  readDir: typeof fs.readDir;
  readFile: typeof fs.readFile;
  writeFile: typeof fs.writeFile;
  remove: typeof fs.remove;
  rename: typeof fs.rename;
  copyFile: typeof fs.copyFile;
  stat: typeof fs.stat;
}

export const hostFileService: FileService = {
  exists: (p) => fs.exists(p),
  mkdir: (p, o) => fs.mkdir(p, o),
  readDir: (p) => fs.readDir(p),
  readFile: (p) => fs.readFile(p),
  writeFile: (p, d, o) => fs.writeFile(p, d, o),
  remove: (p, o) => fs.remove(p, o),
  rename: (a, b) => fs.rename(a, b),
  copyFile: (a, b) => fs.copyFile(a, b),
  stat: (p) => fs.stat(p),
};

/** The stat of a path, or null when the query fails. */
export async function statOrNull(files: FileService, path: string): Promise<Awaited<ReturnType<typeof fs.stat>> | null> {
  try {
    return await files.stat(path);
  } catch {
    return null;
  }
}
