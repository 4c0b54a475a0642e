// The host's export of a conversation's file history as a git bundle: a throw-away
// repository with one commit per snapshot, written with git's bundle command.
// Record keys are snake_case on the wire.
import { invoke } from "./ipc";

/** One snapshot: tracking path → name of the backup file holding its content, or null when the file did not exist. */
export interface ExportSnapshotEntry {
  /** Epoch milliseconds; the commit's author and committer date. */
  timestamp: number;
  files: Record<string, string | null>;
}

export interface ExportBundleArgs {
  conversation_id: string;
  /** The folder holding the backup files the snapshots name. */
  backups_dir: string;
  /** Absolute path of the bundle file to write. */
  output_path: string;
  /** Oldest first; one commit each. */
  snapshots: ExportSnapshotEntry[];
  /** The conversation's title for the commit messages. */
  conv_title?: string;
}

export interface ExportBundleResult {
  bundle_path: string;
  commit_count: number;
}

/** Writes the bundle; rejects with the host's error text. */
export function exportFileHistoryBundle(args: ExportBundleArgs): Promise<ExportBundleResult> {
  return invoke<ExportBundleResult>("file_history_export_bundle", { args });
}
