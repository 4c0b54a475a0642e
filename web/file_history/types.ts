// The records of the file history: one file's state in one snapshot, and one
// snapshot per user message.

/** One file's state in one snapshot. */
export interface FileBackup {
  /** Name of the backup file in the conversation's backups folder; null: the file did not exist then. */
  readonly backupFileName: string | null;
  /** Per-file counter, 1 for the file's first entry. */
  readonly version: number;
  /** When the backup was taken (or the absence noted), epoch milliseconds. */
  readonly backupTime: number;
}

/** The tracked files' state when a user message was sent. */
export interface FileHistorySnapshot {
  /** The user message's id, or a synthetic "pre-turn-…", "bash-post-…" or "rewind-anchor-…" id. */
  readonly messageId: string;
  /** Tracking path → backup, in insertion order. */
  readonly trackedFileBackups: Map<string, FileBackup>;
  /** Creation time, epoch milliseconds. */
  readonly timestamp: number;
}

/** What a rewind would change: the files, and the lines it brings back and takes away. */
export interface DiffStats {
  readonly filesChanged: string[];
  readonly insertions: number;
  readonly deletions: number;
}
