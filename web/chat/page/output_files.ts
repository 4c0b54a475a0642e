// The files a turn's tools produced, read from their results, and how the page
// labels them (icon kind by MIME type, size text).
import type { Block } from "../blocks";

export const DEFAULT_MIME_TYPE = "application/octet-stream";

export interface OutputFile {
  fileName: string;
  mimeType: string;
  sizeBytes?: number;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The outputs one tool result names: only a JSON object with `success` true and an `outputs` list has any. */
export function outputsOfResult(result: string): OutputFile[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(result);
  } catch {
    return [];
  }
  if (!isRecord(parsed) || parsed.success !== true || !Array.isArray(parsed.outputs)) return [];
  const files: OutputFile[] = [];
  for (const output of parsed.outputs) {
    if (!isRecord(output)) continue;
    const name =
      typeof output.file_name === "string" && output.file_name !== ""
        ? output.file_name
        : typeof output.path === "string" && output.path !== ""
          ? output.path
          : null;
    if (name === null) continue;
    const file: OutputFile = {
      fileName: name,
      mimeType: typeof output.mime_type === "string" && output.mime_type !== "" ? output.mime_type : DEFAULT_MIME_TYPE,
    };
    if (typeof output.size_bytes === "number" && Number.isFinite(output.size_bytes)) file.sizeBytes = output.size_bytes;
    files.push(file);
  }
  return files;
}

/** The output files of an answer's blocks: every finished, successful tool call's outputs in order. */
export function outputFilesOf(blocks: readonly Block[]): OutputFile[] {
  const files: OutputFile[] = [];
  for (const block of blocks) {
    if (block.kind !== "tool_call" || block.result === undefined || block.isError) continue;
    files.push(...outputsOfResult(block.result));
  }
  return files;
}

export type OutputIcon = "image" | "video" | "document" | "spreadsheet" | "archive" | "file";

/** First match wins. */
export function outputIconFor(mimeType: string): OutputIcon {
  const mime = mimeType.toLowerCase();
  if (mime.startsWith("image/")) return "image";
  if (mime.startsWith("video/")) return "video";
  if (mime === "application/pdf") return "document";
  if (mime.includes("sheet") || mime.includes("excel") || mime.includes("csv")) return "spreadsheet";
  if (mime.includes("zip") || mime.includes("archive") || mime.includes("compressed")) return "archive";
  if (mime.startsWith("text/") || mime.includes("word") || mime.includes("document") || mime.includes("pdf")) return "document";
  return "file";
}

export function isImageMime(mimeType: string): boolean {
  return mimeType.toLowerCase().startsWith("image/");
}

/** "512B", "1.5KB", "2.0MB" (1024-based, one decimal). */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes}B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)}KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)}MB`;
}

const MIME_BY_EXTENSION: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  bmp: "image/bmp",
  svg: "image/svg+xml",
};

/** The image type a file name's extension names, else the generic binary type. */
export function imageMimeForName(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  const ext = dot >= 0 ? fileName.slice(dot + 1).toLowerCase() : "";
  return MIME_BY_EXTENSION[ext] ?? DEFAULT_MIME_TYPE;
}
