// The folders under the documents folder that every user of the machine shares for
// their own skill and sub-agent files. Each is created (with its parents) the first
// time it is needed, and its path is kept for the process.
import { fs, path } from "../../platform";

export const SKILLS_FOLDER = ["kelvro", "skills"] as const;
export const AGENTS_FOLDER = ["kelvro", "agents"] as const;

const resolved = new Map<string, Promise<string>>();

/** The folder below the documents folder, created when missing. A failed attempt is tried again next time. */
export function sharedFolder(parts: readonly string[]): Promise<string> {
  const key = parts.join("/");
  let found = resolved.get(key);
  if (!found) {
    found = (async () => {
      const folder = await path.join(await path.documentDir(), ...parts);
      await fs.mkdir(folder, { recursive: true });
      return folder;
    })();
    found.catch(() => resolved.delete(key));
    resolved.set(key, found);
  }
  return found;
}

export const skillsFolder = (): Promise<string> => sharedFolder(SKILLS_FOLDER);
export const agentsFolder = (): Promise<string> => sharedFolder(AGENTS_FOLDER);

/** The ".md" files directly in a folder (any case of the extension), in listing order; sub-folders are not read. */
export async function markdownFiles(folder: string): Promise<{ path: string; fileName: string }[]> {
  const out: { path: string; fileName: string }[] = [];
  for (const entry of await fs.readDir(folder)) {
    if (!entry.isFile || !entry.name.toLowerCase().endsWith(".md")) continue;
    out.push({ path: await path.join(folder, entry.name), fileName: entry.name });
  }
  return out;
}

/** The file name without a final ".md" of any case. */
export const baseNameOf = (fileName: string): string => fileName.replace(/\.md$/i, "");
