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
  exists: (p, o) => fs.exists(p, o),
  mkdir: (p, o) => fs.mkdir(p, o),
  readDir: (p, o) => fs.readDir(p, o),
  readFile: (p, o) => fs.readFile(p, o),
  writeFile: (p, d, o) => fs.writeFile(p, d, o),
  remove: (p, o) => fs.remove(p, o),
  rename: (a, b, o) => fs.rename(a, b, o),
  copyFile: (a, b, o) => fs.copyFile(a, b, o),
  stat: (p, o) => fs.stat(p, o),
};

/** The same service with every call made for the working folder `workdir` (see `fs.Within`). */
export function withinWorkdir(files: FileService, workdir: string): FileService {
  const w = { workdir };
  return {
    exists: (p, o) => files.exists(p, { ...o, ...w }),
    mkdir: (p, o) => files.mkdir(p, { ...o, ...w }),
    readDir: (p, o) => files.readDir(p, { ...o, ...w }),
    readFile: (p, o) => files.readFile(p, { ...o, ...w }),
    writeFile: (p, d, o) => files.writeFile(p, d, { ...o, ...w }),
    remove: (p, o) => files.remove(p, { ...o, ...w }),
    rename: (a, b, o) => files.rename(a, b, { ...o, ...w }),
    copyFile: (a, b, o) => files.copyFile(a, b, { ...o, ...w }),
    stat: (p, o) => files.stat(p, { ...o, ...w }),
  };
}

/** The stat of a path, or null when the query fails. */
export async function statOrNull(files: FileService, path: string): Promise<Awaited<ReturnType<typeof fs.stat>> | null> {
  try {
    return await files.stat(path);
  } catch {
    return null;
  }
}
