// Opening a conversation's working folder in the file manager, with the same
// failure toasts wherever it is asked for (sidebar row, chat header).
import { DEFAULT_USER_ID, WorkdirLocator } from "../engine/workdir";
import { getCurrentUser } from "../shell/auth";
import { toast } from "../shell/kit";
import { openDirectory } from "../shell/os_opener";

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : String(err);
}

/** The working-folder locator of the signed-in user, or of "default" when nobody is signed in. */
export function workdirLocator(): WorkdirLocator {
  return new WorkdirLocator(getCurrentUser()?.id ?? DEFAULT_USER_ID);
}

export async function openConversationFolder(conversationId: string): Promise<void> {
  try {
    const folder = await workdirLocator().ensureWorkdir(conversationId);
    const result = await openDirectory(folder);
    if (!result.success) toast.error(`打开文件夹失败：${result.error || "未知错误"}`);
  } catch (err) {
    toast.error(`打开工作目录失败：${errorMessage(err)}`);
  }
}
