// What the spreadsheet tools read of a workbook: cell values as JSON, the counts behind the used range,
// and where a workbook named by the model lives.
import type { Cell, CellValue, Workbook, Worksheet } from "exceljs";
import type { ToolContext } from "../../engine/tool";
import { asPathRefusal, grantFolderScope, type WorkdirLocator } from "../../engine/workdir";
import type { WorkdirFiles } from "../../engine/workdir_files";
import { workbookFromBytes } from "../../office/workbook_file";
import { path } from "../../platform";
import { ABSOLUTE_PATH } from "./a1";

export const XLSX_MIME = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

export type JsonCell = string | number | boolean | null;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

function richTextOf(value: unknown): string | null {
  if (!isRecord(value) || !Array.isArray(value.richText)) return null;
  return value.richText.map((run: unknown) => (isRecord(run) && typeof run.text === "string" ? run.text : "")).join("");
}

/**
 * A cell's value as read: empty → null; text, numbers and booleans as they are;
 * a date as ISO text in UTC; a formula → its stored result (null when empty);
 * rich text → its runs joined; a hyperlink or other value with a text → that
 * text; an error → "#ERROR:<text>"; anything else the display text.
 */
export function jsonCellValue(value: CellValue, displayText: () => string): JsonCell {
  if (value === null || value === undefined) return null;
  if (typeof value === "string" || typeof value === "number" || typeof value === "boolean") return value;
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? displayText() : value.toISOString();
  if (!isRecord(value)) return displayText();
  if ("formula" in value || "sharedFormula" in value) {
    const result = (value as { result?: CellValue }).result;
    if (result === null || result === undefined || result === "") return null;
    return jsonCellValue(result, displayText);
  }
  if ("error" in value) return `#ERROR:${String((value as { error: unknown }).error)}`;
  const rich = richTextOf(value);
  if (rich !== null) return rich;
  if ("text" in value) {
    const text = (value as { text: unknown }).text;
    if (typeof text === "string") return text;
    const inner = richTextOf(text);
    if (inner !== null) return inner;
  }
  return displayText();
}

export function cellJson(cell: Cell | undefined): JsonCell {
  if (!cell) return null;
  // A cell that a merged region covers holds nothing of its own; the component answers the
  // region's value for it.
  if (cell.isMerged && cell.master !== cell) return null;
  return jsonCellValue(cell.value, () => cell.text);
}

/** The last row with content (0 when there is none). */
export function lastContentRow(sheet: Worksheet): number {
  let last = 0;
  sheet.eachRow((_row, number) => {
    if (number > last) last = number;
  });
  return last;
}

/** Columns holding values, else the sheet's column count, else 0. */
export function sheetColumnCount(sheet: Worksheet): number {
  return sheet.actualColumnCount > 0 ? sheet.actualColumnCount : sheet.columnCount > 0 ? sheet.columnCount : 0;
}

/** What the path resolution needs of the knowledge library. */
export interface LibraryLookup {
  /** Every library item, newest update first. */
  listAllLibrary(): Promise<{ displayName: string; blobHash: string; localPath: string | null }[]>;
}

/** What the path resolution needs of the blob folder. */
export interface BlobLookup {
  /** The blob's file, or null when it does not exist. */
  getFile(hash: string): Promise<string | null>;
}

export interface WorkbookSources {
  locator: WorkdirLocator;
  library: LibraryLookup;
  blobs: BlobLookup;
}

/** The display name in "library/<name>" (or "library\\<name>"), backslashes as "/"; null for any other path. */
export function libraryName(given: string): string | null {
  if (!given.startsWith("library/") && !given.startsWith("library\\")) return null;
  return given.slice("library/".length).replace(/\\/g, "/");
}

/**
 * The file of the newest library item with exactly that display name: its own file, else
 * its blob. Null when there is no such item; an item without a file fails with its reason.
 */
export async function libraryFile(library: LibraryLookup, blobs: BlobLookup, name: string): Promise<string | null> {
  const item = (await library.listAllLibrary()).find((it) => it.displayName === name);
  if (!item) return null;
  if (item.localPath) return item.localPath;
  if (!item.blobHash) throw new Error(`「${name}」没有 blobHash 也没有 localPath`);
  const file = await blobs.getFile(item.blobHash);
  if (!file) throw new Error(`「${name}」文件丢失(BlobStore 找不到)`);
  return file;
}

/** A workbook's file, and whether the model named it by a path of the working folder. */
export interface WorkbookFile {
  file: string;
  /** Set for a path of the working folder: the host then reads it below that folder. */
  inWorkdir?: true;
}

/**
 * The file of a workbook the model names: an absolute path (its folder granted
 * first), "library/<display name>", or a path inside the working directory.
 */
export async function locateWorkbook(sources: WorkbookSources, given: string, ctx: Pick<ToolContext, "files">): Promise<WorkbookFile> {
  const trimmed = given.trim();
  if (trimmed === "") throw new Error("path 不能为空");
  if (ABSOLUTE_PATH.test(trimmed)) {
    try {
      await grantFolderScope(await path.dirname(trimmed));
    } catch {
      // The read below reports a folder the host will not show.
    }
    return { file: trimmed };
  }
  const name = libraryName(trimmed);
  if (name !== null) {
    const file = await libraryFile(sources.library, sources.blobs, name);
    if (file === null) throw new Error(`library 中找不到「${name}」`);
    return { file };
  }
  const inside = await ctx.files.resolve(trimmed);
  if (!inside) throw new Error(`非法路径(越界 / 含 ..):${given}`);
  return { file: inside, inWorkdir: true };
}

/**
 * Reads a file of the working folder below it (a link that leads out, one swapped in
 * after the path was checked included, is refused), and any other file as it is.
 */
export async function readWorkingFile(files: WorkdirFiles, located: WorkbookFile, shown: string): Promise<Uint8Array> {
  if (!located.inWorkdir) return files.outsideWorkdir.readFile(located.file);
  return files.readFile(located.file).catch((err: unknown) => {
    throw asPathRefusal(err, shown);
  });
}

export async function loadWorkbookAt(
  sources: WorkbookSources,
  given: string,
  ctx: Pick<ToolContext, "files"> & Partial<Pick<ToolContext, "signal">>,
): Promise<Workbook> {
  const located = await locateWorkbook(sources, given, ctx);
  return workbookFromBytes(await readWorkingFile(ctx.files, located, given.trim()), ctx.signal);
}
