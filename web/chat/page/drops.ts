// Files dropped onto the chat page: which ones become attachments.
import type { Attachment } from "../../engine/messages";

/** The kinds of files a message can carry. */
export const ATTACHABLE_EXTENSIONS: ReadonlySet<string> = new Set([
  "pdf",
  "docx",
  "pptx",
  "xlsx",
  "md",
  "txt",
  "png",
  "jpg",
  "jpeg",
  "webp",
  "gif",
  "bmp",
]);

export function attachmentFromPath(absPath: string): Attachment {
  const normalized = absPath.replace(/\\/g, "/");
  const name = normalized.slice(normalized.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
  return { name, ext, absPath };
}

/**
 * The attachments after a drop: the current ones, then each dropped path of an
 * attachable kind not attached yet. Other files are dropped silently.
 */
export function addDroppedFiles(current: readonly Attachment[], paths: readonly string[]): Attachment[] {
  const next = [...current];
  const seen = new Set(current.map((a) => a.absPath));
  for (const path of paths) {
    if (seen.has(path)) continue;
    const attachment = attachmentFromPath(path);
    if (!ATTACHABLE_EXTENSIONS.has(attachment.ext)) continue;
    seen.add(path);
    next.push(attachment);
  }
  return next;
}

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** Whether a position in physical pixels falls inside a rectangle in CSS pixels. */
export function isInside(position: { x: number; y: number }, rect: Rect, devicePixelRatio: number): boolean {
  const ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  const x = position.x / ratio;
  const y = position.y / ratio;
  return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}
