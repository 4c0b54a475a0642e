// Files dropped onto the chat page: which ones become attachments.
import { ATTACHABLE_EXTENSIONS, parseAttachmentPath } from "../../engine/attachments";
import type { Attachment } from "../../engine/messages";

const attachable: ReadonlySet<string> = new Set(ATTACHABLE_EXTENSIONS);

/**
 * The attachments after a drop: the current ones, then each dropped path of an
 * attachable kind not attached yet. Other files are dropped silently.
 */
export function addDroppedFiles(current: readonly Attachment[], paths: readonly string[]): Attachment[] {
  const next = [...current];
  const seen = new Set(current.map((a) => a.absPath));
  for (const path of paths) {
    if (seen.has(path)) continue;
    const attachment = parseAttachmentPath(path);
    if (!attachable.has(attachment.ext)) continue;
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
