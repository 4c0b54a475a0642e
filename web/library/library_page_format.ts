// What the library page shows of an item: its file badge, index status, size
// and time texts; which dropped or picked files it takes; when it polls.
import type { KnowledgeItem } from "./library_repo";

/** The extensions the page imports from a drop or the picker. */
export const PAGE_READABLE_EXTENSIONS = ["pdf", "docx", "pptx", "xlsx", "txt", "md"] as const;

/** The colours offered for a new Space, in order. */
export const SPACE_COLORS = ["#6366f1", "#8b5cf6", "#3b82f6", "#06b6d4", "#10b981", "#f59e0b", "#f97316", "#f43f5e"] as const;

/** Statuses after which an item changes no more by itself. */
export const FINISHED_STATUSES: ReadonlySet<string> = new Set(["done", "failed", "unsupported", "disabled"]);

/** The interval of the list's refresh while items are still being processed. */
export const POLL_INTERVAL_MS = 2000;

/** The extension after the last dot, lower-cased; "" without a dot. */
export function pageExtensionOf(name: string): string {
  const base = name.slice(Math.max(name.lastIndexOf("/"), name.lastIndexOf("\\")) + 1);
  const dot = base.lastIndexOf(".");
  return dot < 0 ? "" : base.slice(dot + 1).toLowerCase();
}

/** The last path component after "/" or "\". */
export function displayNameOf(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

export function isPageReadable(path: string): boolean {
  return (PAGE_READABLE_EXTENSIONS as readonly string[]).includes(pageExtensionOf(path));
}

export type BadgeColor = "red" | "blue" | "green" | "orange" | "violet" | "grey";

export function fileBadge(displayName: string): { text: string; color: BadgeColor } {
  const ext = pageExtensionOf(displayName);
  switch (ext) {
    case "pdf":
      return { text: "PDF", color: "red" };
    case "docx":
    case "doc":
      return { text: "DOC", color: "blue" };
    case "xlsx":
    case "xls":
      return { text: "XLS", color: "green" };
    case "pptx":
    case "ppt":
      return { text: "PPT", color: "orange" };
    case "md":
      return { text: "MD", color: "violet" };
    case "txt":
      return { text: "TXT", color: "grey" };
    default:
      return { text: ext === "" ? "FILE" : ext.slice(0, 4).toUpperCase(), color: "grey" };
  }
}

export type StatusIcon = "check" | "spinner" | "clock" | "warning";
export type StatusTone = "success" | "primary" | "muted" | "warning";

/** The mark of an indexed item whose passages have another dimension than the embedding model's now. */
export const OTHER_DIMENSION_TEXT = "索引维度与当前模型不符，需重新导入";

export function indexStatusDisplay(status: string): { icon: StatusIcon; tone: StatusTone; text: string } {
  switch (status) {
    case "done":
      return { icon: "check", tone: "success", text: "已索引" };
    case "indexing":
      return { icon: "spinner", tone: "primary", text: "索引中" };
    case "pending":
      return { icon: "clock", tone: "muted", text: "待索引" };
    case "failed":
      return { icon: "warning", tone: "warning", text: "失败" };
    case "unsupported":
      return { icon: "clock", tone: "muted", text: "不支持" };
    case "disabled":
      return { icon: "clock", tone: "muted", text: "—" };
    default:
      return { icon: "clock", tone: "muted", text: status };
  }
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

export function timeText(ms: number): string {
  return new Date(ms).toLocaleString("zh-CN", { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}

/** Whether an item of the list is still being indexed or summarized. */
export function needsPolling(items: readonly Pick<KnowledgeItem, "indexStatus" | "summaryStatus">[]): boolean {
  return items.some((i) => !FINISHED_STATUSES.has(i.indexStatus) || !FINISHED_STATUSES.has(i.summaryStatus));
}

/** Whether a drag position in physical pixels lies inside a rectangle of the page. */
export function positionInside(
  position: { x: number; y: number },
  rect: { left: number; top: number; right: number; bottom: number },
  devicePixelRatio: number,
): boolean {
  const ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  const x = position.x / ratio;
  const y = position.y / ratio;
  return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}
