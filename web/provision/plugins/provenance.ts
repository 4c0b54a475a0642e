// Where an installed plugin came from: ".kelvro-source.json" beside its manifest.
import { fs, path } from "../../platform";
import { isPlainObject } from "./local_store";

export const PROVENANCE_FILE = ".kelvro-source.json";

export type SourceKind = "official" | "url" | "github" | "git";
const SOURCE_KINDS: readonly string[] = ["official", "url", "github", "git"];

export interface InstallProvenance {
  sourceId: string;
  sourceName: string;
  sourceKind: SourceKind;
  /** ISO 8601 in UTC with milliseconds. */
  installedAt: string;
}

export async function writeProvenance(pluginRoot: string, record: InstallProvenance): Promise<void> {
  try {
    const file = await path.join(pluginRoot, PROVENANCE_FILE);
    await fs.writeTextFile(file, JSON.stringify(record, null, 2));
  } catch (err) {
    console.warn("[install-provenance] 写 .kelvro-source.json 失败:", err);
  }
}

/** The record of exactly its four fields, or null when there is none or it is malformed. */
export async function readProvenance(pluginRoot: string): Promise<InstallProvenance | null> {
  try {
    const file = await path.join(pluginRoot, PROVENANCE_FILE);
    if (!(await fs.exists(file))) return null;
    const value = JSON.parse(await fs.readTextFile(file)) as unknown;
    if (!isPlainObject(value)) return null;
    const { sourceId, sourceName, sourceKind, installedAt } = value;
    if (typeof sourceId !== "string" || typeof sourceName !== "string" || typeof installedAt !== "string") return null;
    if (typeof sourceKind !== "string" || !SOURCE_KINDS.includes(sourceKind)) return null;
    return { sourceId, sourceName, sourceKind: sourceKind as SourceKind, installedAt };
  } catch (err) {
    console.warn("[install-provenance] 读 .kelvro-source.json 失败:", err);
    return null;
  }
}
