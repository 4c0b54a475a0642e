// Opening files and folders with the system's default program, and showing a
// file in the file manager. Callers look at `success` and word `error` themselves.
import { invoke } from "../platform";

export interface OpenPathResult {
  success: boolean;
  /** The host's error text, or null when `success` is true. */
  error: string | null;
  /** The path that was sent, or null when `success` is false. */
  openedPath: string | null;
}

/** Opens a file with its default program. */
export function openPath(path: string): Promise<OpenPathResult> {
  return invoke<OpenPathResult>("open_path", { path });
}

/** Opens a folder in the file manager. */
export function openDirectory(path: string): Promise<OpenPathResult> {
  return invoke<OpenPathResult>("open_path", { path });
}

/** Shows the file selected in its folder. */
export function revealInFolder(path: string): Promise<OpenPathResult> {
  return invoke<OpenPathResult>("reveal_in_folder", { path });
}
