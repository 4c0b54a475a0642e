// Import: the file's bytes into the blob folder, its plain text read, the item
// created and handed to the summary and indexing queues. Extraction problems
// never stop an import; they are written into the item's summary.
import { errorText } from "../engine/transport";
import { fs } from "../platform";
import type { BlobStore } from "./blob_store";
import type { KnowledgeItem, LibraryRepo } from "./library_repo";
import { extensionOf, isReadableKind, mimeTypeOf, type TextExtractor } from "./text_extractor";

export type ImportPhase = "hashing" | "extracting" | "saving" | "enqueuingSummary" | "done" | "failed";

export interface ImportProgress {
  /** The absolute path. */
  filePath: string;
  phase: ImportPhase;
  /** Only with "failed". */
  error?: string;
}

export interface ImportFile {
  absPath: string;
  fileName: string;
}

export interface ImportResult {
  imported: KnowledgeItem[];
  failed: { path: string; error: string }[];
}

/** What the importer needs of a queue. */
export interface ItemQueueLike {
  enqueue(itemId: string): void;
}

export interface ImporterOptions {
  /** The file's size in bytes; the file system's own unless given. */
  sizeOf?: (absPath: string) => Promise<number>;
}

export const TEXT_EMPTY_EXTRACTION = "文本提取返回空内容";

export class LibraryImporter {
  readonly #blobs: BlobStore;
  readonly #repo: LibraryRepo;
  readonly #extractor: TextExtractor;
  readonly #summaries: ItemQueueLike;
  readonly #indexing: ItemQueueLike;
  readonly #sizeOf: (absPath: string) => Promise<number>;

  constructor(
    blobs: BlobStore,
    repo: LibraryRepo,
    extractor: TextExtractor,
    summaries: ItemQueueLike,
    indexing: ItemQueueLike,
    options: ImporterOptions = {},
  ) {
    this.#blobs = blobs;
    this.#repo = repo;
    this.#extractor = extractor;
    this.#summaries = summaries;
    this.#indexing = indexing;
    this.#sizeOf = options.sizeOf ?? (async (p) => (await fs.stat(p)).size);
  }

  /** Imports the files one after another; a file that fails is listed and the others go on. */
  async importFiles({
    files,
    targetSpaceId,
    onProgress,
  }: {
    files: readonly ImportFile[];
    targetSpaceId?: string | null;
    onProgress?: (progress: ImportProgress) => void;
  }): Promise<ImportResult> {
    const spaceId = targetSpaceId || (await this.#repo.ensureDefaultSpace()).id;
    const result: ImportResult = { imported: [], failed: [] };
    for (const file of files) {
      try {
        result.imported.push(await this.importOne({ ...file, targetSpaceId: spaceId, ...(onProgress ? { onProgress } : {}) }));
      } catch (err) {
        const error = errorText(err);
        result.failed.push({ path: file.absPath, error });
        report(onProgress, { filePath: file.absPath, phase: "failed", error });
      }
    }
    return result;
  }

  /** Imports one file into the given Space (none: no Space); throws on a blob-store or database failure. */
  async importOne({
    absPath,
    fileName,
    targetSpaceId,
    onProgress,
  }: {
    absPath: string;
    fileName: string;
    targetSpaceId?: string | null;
    onProgress?: (progress: ImportProgress) => void;
  }): Promise<KnowledgeItem> {
    const step = (phase: ImportPhase) => report(onProgress, { filePath: absPath, phase });
    const extension = extensionOf(fileName);
    const readable = isReadableKind(extension);

    step("hashing");
    const hash = await this.#blobs.putFile(absPath);
    const size = await this.#sizeOf(absPath);

    let text = "";
    let warning: string | undefined;
    if (readable) {
      step("extracting");
      ({ text, warning } = await this.#extractor.extract(absPath, extension));
    }

    step("saving");
    const item = await this.#repo.insertItem({
      displayName: fileName,
      blobHash: hash,
      mimeType: mimeTypeOf(extension),
      sizeBytes: size,
      spaceId: targetSpaceId ?? null,
    });

    if (text.trim() !== "") {
      await this.#repo.setExtractedText(item.id, text);
      step("enqueuingSummary");
      this.#summaries.enqueue(item.id);
      this.#indexing.enqueue(item.id);
    } else if (readable) {
      await this.#repo.updateIndexStatus(item.id, "failed");
      await this.#repo.updateSummary({ itemId: item.id, summary: `(提取失败: ${warning || TEXT_EMPTY_EXTRACTION})`, status: "failed" });
    } else {
      await this.#repo.updateIndexStatus(item.id, "unsupported");
      await this.#repo.updateSummary({
        itemId: item.id,
        summary: `(类型 .${extension} 不支持文本提取,未生成摘要)`,
        status: "unsupported",
      });
    }
    step("done");
    return item;
  }
}

function report(onProgress: ((progress: ImportProgress) => void) | undefined, progress: ImportProgress): void {
  if (!onProgress) return;
  try {
    onProgress(progress);
  } catch (err) {
    console.warn("[LibraryImporter] onProgress 抛错:", err);
  }
}
