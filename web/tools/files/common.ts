// What every file tool shares: its dependencies, the working folder and path
// resolution, and the shape of its final record.
import { path } from "../../platform";
import type { ToolContext, ToolEvent } from "../../engine/tool";
import type { WorkdirLocator } from "../../engine/workdir";
import type { WorkdirFiles } from "../../engine/workdir_files";
import { fileReadStates, type FileReadStateCache } from "./read_state";

/** What the file tools are built with. */
export interface FileToolBase {
  /** The working folder of the file-change hook. */
  locator: WorkdirLocator;
  readStates: FileReadStateCache;
}

/** What one call of a file tool works with: the base and the context's file calls. */
export interface FileToolDeps extends FileToolBase {
  files: WorkdirFiles;
}

export function fileToolBase(locator: WorkdirLocator, readStates = fileReadStates): FileToolBase {
  return { locator, readStates };
}

/**
 * The dependencies of one call: the file calls of the call's context, each made
 * for the conversation's working folder, so the host resolves below it and no
 * link (one swapped in after the path was checked included) carries it out.
 */
export function inWorkdir(base: FileToolBase, ctx: ToolContext): FileToolDeps {
  return { ...base, files: ctx.files };
}

export function final(content: string, isError = false): ToolEvent {
  return { type: "final", content, isError };
}

/** A string argument trimmed, or "" when it is not a string. */
export function trimmedArg(input: Record<string, unknown>, key: string): string {
  const value = input[key];
  return typeof value === "string" ? value.trim() : "";
}

/** Empty, "." or "./": the working folder itself. */
export function namesWorkdir(relative: string): boolean {
  return relative === "" || relative === "." || relative === "./";
}

/** The conversation's working folder, normalised, without a trailing separator. */
export async function workdirRoot(deps: FileToolDeps): Promise<string> {
  const normalized = await path.normalize(await deps.files.folder());
  const trimmed = normalized.replace(/[\\/]+$/, "");
  return trimmed === "" ? normalized.slice(0, 1) : trimmed;
}

/** The root-relative path of an absolute path inside the root, written with "/". */
export function relativeTo(root: string, absolute: string): string {
  if (absolute === root) return "";
  return absolute.slice(root.length + 1).replace(/\\/g, "/");
}

/** A folder named by the model: the working folder for an empty path, else the resolved path (null when refused). */
export async function resolveFolder(
  deps: FileToolDeps,
  relative: string,
): Promise<{ root: string; absolute: string; relative: string } | null> {
  const root = await workdirRoot(deps);
  if (namesWorkdir(relative)) return { root, absolute: root, relative: "" };
  const absolute = await deps.files.resolve(relative);
  if (absolute === null) return null;
  const normalized = absolute.replace(/[\\/]+$/, "");
  return { root, absolute: normalized, relative: relativeTo(root, normalized) };
}

/** Maps items in order with at most `width` calls running at a time. */
export async function mapOrdered<T, R>(items: readonly T[], width: number, fn: (item: T) => Promise<R>): Promise<R[]> {
  const out = new Array<R>(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await fn(items[i]!);
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, worker));
  return out;
}
