// Native dialogs: pick files or a folder, choose where to save, or show a message box. Picked
// and saved paths become readable and writable through the file service.
import { callService } from "./service";

const SERVICE = "dialog";

export interface DialogFilter {
  /** The filter's label, e.g. "可索引文件". */
  name: string;
  /** Extensions without the dot, e.g. ["pdf", "docx"]. */
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  /** A folder to start in, or a file to select. */
  defaultPath?: string;
  /** Several files may be picked; the answer is then a list. */
  multiple?: boolean;
  /** A folder is picked instead of files. */
  directory?: boolean;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  /** The suggested file name, or a full path. */
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface MessageOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

/** null when the user cancelled; a list of absolute paths when `multiple` is set, else one path. */
export function open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function open(options?: OpenDialogOptions & { multiple?: false }): Promise<string | null>;
export function open(options?: OpenDialogOptions): Promise<string | string[] | null>;
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return callService<string | string[] | null>(SERVICE, "open", { ...options });
}

/** The absolute path to save to, or null when the user cancelled. */
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return callService<string | null>(SERVICE, "save", { ...options });
}

/** A message box with one OK button; resolves once it is closed. */
export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await callService<boolean>(SERVICE, "message", { message: text, buttons: "ok", ...options });
}

/** A question with OK and Cancel: true when the user confirmed. */
export function confirm(text: string, options: MessageOptions = {}): Promise<boolean> {
  return callService<boolean>(SERVICE, "message", { message: text, buttons: "okCancel", ...options });
}
