// Files the tools bring into the working directory are registered as "outputs"
// items of the knowledge library: not summarised or indexed, listed among the
// conversation's produced files.
import type { ToolContext } from "../../engine/tool";

export interface OutputItem {
  displayName: string;
  /** Empty: the file stays where it was written. */
  blobHash: string;
  mimeType: string;
  sizeBytes: number;
  category: "outputs";
  sourceConversationId: string;
  sourceMessageId: string | null;
  localPath: string;
}

/** What the tools need of the library's store (its `insertItem`). */
export interface OutputItemStore {
  insertItem(item: OutputItem): Promise<{ id: string }>;
}

export function registerOutput(
  store: OutputItemStore,
  ctx: ToolContext,
  file: { name: string; mimeType: string; sizeBytes: number; absPath: string },
): Promise<{ id: string }> {
  return store.insertItem({
    displayName: file.name,
    blobHash: "",
    mimeType: file.mimeType,
    sizeBytes: file.sizeBytes,
    category: "outputs",
    sourceConversationId: ctx.conversationId,
    sourceMessageId: ctx.currentAssistantMessageId || null,
    localPath: file.absPath,
  });
}
