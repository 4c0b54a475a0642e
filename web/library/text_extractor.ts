// Reads the plain text of six file kinds: plain text and Markdown directly,
// workbooks with the spreadsheet reader, and PDF, Word and PowerPoint files
// through the sidecar's tools. Extraction never throws: a failure gives an empty
// text and a warning. What a document may keep as its text is bounded; plain text
// is left on the host, which stores it as it reads the file.
import { checkOfficePackage, OFFICE_UNPACK_LIMITS, type OfficeUnpackLimits } from "../office/office_package";
import { preparePackage } from "../office/workbook_package";
import { errorMessage } from "../shell/api/errors";
import { fs } from "../platform";

/** A sidecar tool run: its name and arguments in, its JSON result out (or a thrown error). */
export type SidecarCaller = (tool: string, args: Record<string, unknown>) => Promise<unknown>;

export interface ExtractionResult {
  text: string;
  /** The text's length in characters. */
  approximateLength: number;
  warning?: string;
}

/** Readable extensions and the MIME type stored with their items. */
export const READABLE_KINDS: Readonly<Record<string, string>> = {
  txt: "text/plain",
  md: "text/markdown",
  pdf: "application/pdf",
  docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  pptx: "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  xlsx: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
};

export const UNKNOWN_MIME = "application/octet-stream";

export const TEXT_EMPTY_EXTRACTION = "文本提取返回空内容";

/**
 * What one document may keep as its text, in UTF-8 bytes: the text is stored whole and all of
 * its passages go to the embedding service in one request, which must stay within the
 * backend's request bound (64 MiB) with the passages' overlap and the JSON around them.
 */
export const DOCUMENT_TEXT_LIMIT = 32 * 1024 * 1024;

/** The reason a document whose text passes the bound is refused. */
export function textTooLargeText(bytes: number, limit: number): string {
  return `文档文字过多:共 ${bytes} 字节,超过上限 ${limit} 字节,已拒绝收入,请拆成几份再导入`;
}

/**
 * The text a document keeps: the text itself, or, for plain text and Markdown, the file
 * whose text the host stores as it reads it (it never crosses to the page); or the reason
 * there is none to keep.
 */
export type DocumentText = { text: string } | { file: string } | { refused: string };

const PLAIN_TEXT_KINDS: ReadonlySet<string> = new Set(["txt", "md"]);

const utf8Bytes = (text: string): number => new TextEncoder().encode(text).length;

/** An extension as the readers name their kinds: lower case, without a leading dot. */
const kindOf = (extension: string): string => extension.replace(/^\./, "").toLowerCase();

export function isReadableKind(extension: string): boolean {
  return Object.hasOwn(READABLE_KINDS, extension);
}

/** The extension of a file name: after its last dot, lower-cased; a name without a dot is its own extension. */
export function extensionOf(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  return (dot >= 0 ? fileName.slice(dot + 1) : fileName).toLowerCase();
}

export function mimeTypeOf(extension: string): string {
  return isReadableKind(extension) ? READABLE_KINDS[extension]! : UNKNOWN_MIME;
}

export interface TextExtractorOptions {
  sidecarCall?: SidecarCaller;
  readTextFile?: (path: string) => Promise<string>;
  readFile?: (path: string) => Promise<Uint8Array>;
  /** What a workbook may unpack to before it is read (the production bounds unless given). */
  unpackLimits?: OfficeUnpackLimits;
  /** The size of a file in bytes (the file system's own unless given). */
  sizeOf?: (path: string) => Promise<number>;
  /** What one document may keep as its text, in UTF-8 bytes (`DOCUMENT_TEXT_LIMIT` unless given). */
  textLimit?: number;
}

const ok = (text: string): ExtractionResult => ({ text, approximateLength: text.length });
const failed = (warning: string): ExtractionResult => ({ text: "", approximateLength: 0, warning });

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

function docxText(result: unknown): string {
  if (!isObject(result)) return "";
  const lines: string[] = [];
  const title = isObject(result.meta) ? str(result.meta.title) : "";
  if (title !== "") lines.push(`# ${title}`);
  for (const p of list(result.paragraphs)) {
    const text = isObject(p) ? str(p.text) : "";
    if (text.trim() !== "") lines.push(text);
  }
  for (const table of list(result.tables)) {
    if (!isObject(table)) continue;
    for (const cell of list(table.preview_cells)) if (typeof cell === "string") lines.push(cell);
  }
  return lines.join("\n");
}

function pptxText(result: unknown): string {
  if (!isObject(result)) return "";
  const lines: string[] = [];
  list(result.slides).forEach((slide, i) => {
    lines.push("", `[幻灯片 ${i + 1}]`);
    if (!isObject(slide)) return;
    const title = str(slide.title);
    if (title !== "") lines.push(`# ${title}`);
    for (const t of list(slide.texts)) if (typeof t === "string" && t.trim() !== "") lines.push(t);
    const notes = str(slide.notes);
    if (notes.trim() !== "") lines.push(`备注:${notes}`);
  });
  return lines.join("\n");
}

interface CellLike {
  value: unknown;
  readonly text: string;
}

/** A cell value as text: the cached result of a formula, the text of rich text and links. */
function valueText(value: unknown, cell: CellLike): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? "" : value.toISOString();
  if (isObject(value)) {
    if ("formula" in value || "sharedFormula" in value) return valueText(value.result, cell);
    if (Array.isArray(value.richText)) return value.richText.map((run) => (isObject(run) ? str(run.text) : "")).join("");
    if ("hyperlink" in value && "text" in value) return valueText(value.text, cell);
  }
  try {
    return cell.text;
  } catch {
    return JSON.stringify(value) ?? "";
  }
}

async function xlsxText(bytes: Uint8Array, limits: OfficeUnpackLimits): Promise<string> {
  await checkOfficePackage(bytes, limits);
  const { default: ExcelJS } = await import("exceljs");
  const workbook = new ExcelJS.Workbook();
  // Notes stored the way other programs store them would stop the component's reader.
  const { bytes: given } = await preparePackage(bytes);
  await workbook.xlsx.load(given.buffer.slice(given.byteOffset, given.byteOffset + given.byteLength) as ArrayBuffer);
  const lines: string[] = [];
  workbook.eachSheet((sheet) => {
    lines.push("", `[工作表 ${sheet.name}]`);
    sheet.eachRow({ includeEmpty: false }, (row) => {
      const values: string[] = [];
      row.eachCell({ includeEmpty: false }, (cell) => {
        const text = valueText(cell.value, cell);
        if (text !== "") values.push(text);
      });
      if (values.length > 0) lines.push(values.join("\t"));
    });
  });
  return lines.join("\n");
}

export class TextExtractor {
  readonly #sidecarCall: SidecarCaller | undefined;
  readonly #readText: (path: string) => Promise<string>;
  readonly #readBytes: (path: string) => Promise<Uint8Array>;
  readonly #unpackLimits: OfficeUnpackLimits;
  readonly #sizeOf: (path: string) => Promise<number>;
  readonly #textLimit: number;

  constructor(options: TextExtractorOptions = {}) {
    this.#unpackLimits = options.unpackLimits ?? OFFICE_UNPACK_LIMITS;
    this.#sizeOf = options.sizeOf ?? (async (p) => (await fs.stat(p)).size);
    this.#textLimit = options.textLimit ?? DOCUMENT_TEXT_LIMIT;
    this.#sidecarCall = options.sidecarCall;
    this.#readText = options.readTextFile ?? ((p) => fs.readTextFile(p));
    this.#readBytes = options.readFile ?? ((p) => fs.readFile(p));
  }

  /**
   * The text a document keeps (see `DocumentText`): refused when it is blank or passes the
   * bound (a plain text file by its size, before anything is read).
   */
  async documentText(absPath: string, extension: string): Promise<DocumentText> {
    const ext = kindOf(extension);
    if (PLAIN_TEXT_KINDS.has(ext)) {
      let size: number;
      try {
        size = await this.#sizeOf(absPath);
      } catch (err) {
        return { refused: `读 ${ext} 失败:${errorMessage(err)}` };
      }
      return size > this.#textLimit ? { refused: textTooLargeText(size, this.#textLimit) } : { file: absPath };
    }
    const { text, warning } = await this.extract(absPath, ext);
    if (text.trim() === "") return { refused: warning || TEXT_EMPTY_EXTRACTION };
    const bytes = utf8Bytes(text);
    return bytes > this.#textLimit ? { refused: textTooLargeText(bytes, this.#textLimit) } : { text };
  }

  async extract(absPath: string, extension: string): Promise<ExtractionResult> {
    const ext = kindOf(extension);
    switch (ext) {
      case "txt":
      case "md":
        try {
          return ok(await this.#readText(absPath));
        } catch (err) {
          return failed(`读 ${ext} 失败:${errorMessage(err)}`);
        }
      case "pdf":
        return this.#viaSidecar("PDF 抽取需要 sidecar caller 注入(text-extractor 选项 sidecarCall)", "PDF 抽取失败", async (call) => {
          const result = await call("pdf_extract_text", { path: absPath });
          return isObject(result) ? str(result.text) : "";
        });
      case "docx":
        return this.#viaSidecar("DOCX 抽取需要 sidecar caller 注入", "DOCX 抽取失败", async (call) =>
          docxText(await call("docx_get_outline", { path: absPath, max_paragraph_chars: 9999 })),
        );
      case "pptx":
        return this.#viaSidecar("PPTX 抽取需要 sidecar caller 注入", "PPTX 抽取失败", async (call) =>
          pptxText(await call("pptx_get_outline", { path: absPath })),
        );
      case "xlsx":
        try {
          return ok(await xlsxText(await this.#readBytes(absPath), this.#unpackLimits));
        } catch (err) {
          return failed(`XLSX 抽取失败:${errorMessage(err)}`);
        }
      default:
        return failed(`不支持的格式:.${ext}`);
    }
  }

  async #viaSidecar(missing: string, failure: string, run: (call: SidecarCaller) => Promise<string>): Promise<ExtractionResult> {
    const call = this.#sidecarCall;
    if (!call) return failed(missing);
    try {
      return ok(await run(call));
    } catch (err) {
      return failed(`${failure}:${errorMessage(err)}`);
    }
  }
}
