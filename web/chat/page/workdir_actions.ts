// The page's file operations in a conversation's working folder.
import { workdirLocator } from "../open_folder";

/**
 * The absolute path of an output file inside the conversation's working folder.
 * A name that is absolute or leads out of the folder is refused: the name comes
 * from a tool result.
 */
export async function outputFilePath(conversationId: string, fileName: string): Promise<string> {
  const resolved = await workdirLocator().resolveInWorkdir(conversationId, fileName);
  if (resolved === null) throw new Error(`文件名不在工作目录内: ${fileName}`);
  return resolved;
}
