// The one function the file-changing tools call just before they change anything:
// each affected path goes to `trackEdit` of the conversation's file history, so the
// old content is backed up first. It never fails its caller; the tool's change goes
// ahead, backed up or not.
import type { ToolContext } from "../engine/tool";
import type { WorkdirLocator } from "../engine/workdir";
import { getFileHistory } from "./file_history";

export async function FileHistoryHook(ctx: ToolContext, locator: WorkdirLocator, absolutePaths: readonly string[]): Promise<void> {
  let history;
  try {
    const workdir = await locator.ensureWorkdir(ctx.conversationId);
    history = await getFileHistory(ctx.conversationId, workdir);
  } catch (err) {
    console.warn("[file-history-hook] 拿 manager 失败:", err);
    return;
  }
  for (const absPath of absolutePaths) {
    try {
      await history.trackEdit(absPath);
    } catch (err) {
      console.warn(`[file-history-hook] trackEdit 失败 ${absPath}:`, err);
    }
  }
}
