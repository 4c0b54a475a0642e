// The file history: backups, snapshots per user message, the scan after shell
// commands, and the rewind of a conversation's files.
import {
  FileHistory,
  deleteFileHistoryBackups,
  getFileHistory,
  releaseFileHistory,
  snapshotUserMessage,
} from "./file_history";
import { isFileHistoryEnabled, setFileHistoryEnabled } from "./enabled";
import { setChatTurnHooks } from "../engine/turn_hooks";
import { setFileChangeHook } from "../tools/files/file_change_hook";
import { FileHistoryHook } from "./hook";

export {
  FILE_HISTORY_DISABLED_TEXT,
  FileHistory,
  backupsFolderOf,
  deleteFileHistoryBackups,
  getFileHistory,
  releaseFileHistory,
  snapshotUserMessage,
} from "./file_history";
export {
  FILE_HISTORY_ENABLED_KEY,
  isFileHistoryEnabled,
  onFileHistoryEnabledChange,
  setFileHistoryEnabled,
} from "./enabled";
export { createFileHistoryRepo, type FileHistoryRepo } from "./repo";
export {
  BASH_SCAN_MAX_FILES,
  BASH_SCAN_MAX_TOTAL_BYTES,
  IGNORED_DIR_PATTERNS,
  IGNORED_FILE_SUFFIXES,
  MAX_SNAPSHOTS,
  MAX_TRACKED_FILE_BYTES,
  backupFileNameFor,
  isIgnoredTrackingPath,
  toAbsPath,
  toTrackingPath,
} from "./tracking";
export type { DiffStats, FileBackup, FileHistorySnapshot } from "./types";
export { FileHistoryHook } from "./hook";

// The file tools back up what they are about to change.
setFileChangeHook(FileHistoryHook);

// The chat service takes each new user message's snapshot through its turn hooks.
setChatTurnHooks({
  async takeFileHistorySnapshot({ conversationId, workdir, messageId }) {
    await snapshotUserMessage(conversationId, workdir, messageId);
  },
});

/** What the page offers browser tests of the file history when it runs under kelvro-headless. */
export interface FileHistoryTestApi {
  getFileHistory(conversationId: string, workdir: string): Promise<FileHistory>;
  releaseFileHistory(conversationId: string): void;
  deleteFileHistoryBackups(conversationId: string): Promise<void>;
  snapshotUserMessage: typeof snapshotUserMessage;
  isFileHistoryEnabled(): boolean;
  setFileHistoryEnabled(enabled: boolean): void;
}

declare global {
  interface Window {
    /** Present only when the page runs under kelvro-headless (for browser tests). */
    __kelvroFileHistory?: FileHistoryTestApi;
  }
}

if (typeof window !== "undefined" && typeof window.__kelvroInvoke === "function") {
  window.__kelvroFileHistory = {
    getFileHistory,
    releaseFileHistory,
    deleteFileHistoryBackups,
    snapshotUserMessage,
    isFileHistoryEnabled,
    setFileHistoryEnabled,
  };
}
