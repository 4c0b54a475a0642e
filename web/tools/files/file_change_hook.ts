// The one hook the file-changing tools call just before they change anything, so
// that file history can back the old contents up. Unset, changes go ahead
// unbacked; the hook never fails a tool.
import type { ToolContext } from "../../engine/tool";
import type { WorkdirLocator } from "../../engine/workdir";

export type FileChangeHook = (ctx: ToolContext, locator: WorkdirLocator, absolutePaths: string[]) => Promise<void>;

let hook: FileChangeHook | undefined;

/** Installs the hook; without an argument, removes it. */
export function setFileChangeHook(next?: FileChangeHook): void {
  hook = next;
}

/** Hands the paths to the hook and waits for it; a failing hook is only logged. */
export async function beforeFileChange(ctx: ToolContext, locator: WorkdirLocator, absolutePaths: string[]): Promise<void> {
  if (!hook || absolutePaths.length === 0) return;
  try {
    await hook(ctx, locator, absolutePaths);
  } catch (err) {
    console.warn("[file-tools] file change hook 失败:", err);
  }
}
