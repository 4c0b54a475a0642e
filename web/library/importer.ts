// Import: the file's bytes into the blob folder, its plain text read, the item
// created and handed to the summary and indexing queues. Extraction problems
// never stop an import; they are written into the item's summary.
import { errorMessage } from "../shell/api/errors";
import { fs } from "../platform";
import type { BlobStore } from "./blob_store";
import type { KnowledgeItem, LibraryRepo } from "./library_repo";
import {
  extensionOf,
  isReadableKind,
  mimeTypeOf,
  TEXT_EMPTY_EXTRACTION,
  type DocumentText,
  type TextExtractor,
} from "./text_extractor";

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

export const TEXT_BLOB_MISSING = "blob 缺失或未落盘";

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
        const error = errorMessage(err);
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

    let found: DocumentText | null = null;
    if (readable) {
      step("extracting");
      found = await this.#extractor.documentText(absPath, extension);
    }

    step("saving");
    const item = await this.#repo.insertItem({
      displayName: fileName,
      blobHash: hash,
      mimeType: mimeTypeOf(extension),
      sizeBytes: size,
      spaceId: targetSpaceId ?? null,
    });

    try {
      if (found) {
        const refused = await keepDocumentText(this.#repo, item.id, found);
        if (refused === null) {
          step("enqueuingSummary");
          this.#summaries.enqueue(item.id);
          this.#indexing.enqueue(item.id);
        } else {
          await this.#markFailed(item.id, refused);
        }
      } else {
        await this.#repo.updateIndexStatus(item.id, "unsupported");
        await this.#repo.updateSummary({
          itemId: item.id,
          summary: `(类型 .${extension} 不支持文本提取,未生成摘要)`,
          status: "unsupported",
        });
      }
    } catch (err) {
      // The item exists: it never stays "pending" with nothing left to finish it.
      await this.#markFailed(item.id, errorMessage(err)).catch(() => undefined);
      throw err;
    }
    step("done");
    return item;
  }

  /**
   * Processes an existing library item again from its stored blob: a failed item
   * the user retries, or one that the last run of the program left unfinished.
   * Text already extracted is kept; otherwise it is read again. The item ends in
   * the queues, or "failed" with the reason in its summary. Answers whether it
   * went to the queues.
   */
  async reprocess(itemId: string): Promise<boolean> {
    const item = await this.#repo.getItem(itemId);
    if (!item || item.category !== "library") return false;
    try {
      const kept = (await this.#repo.getExtractedText(itemId)) ?? "";
      if (kept.trim() === "") {
        const extension = extensionOf(item.displayName);
        if (!isReadableKind(extension)) return false;
        const file = item.blobHash ? await this.#blobs.getFile(item.blobHash) : null;
        if (file === null) {
          await this.#markFailed(itemId, `${TEXT_BLOB_MISSING}(blobHash=${item.blobHash})`);
          return false;
        }
        await this.#repo.updateIndexStatus(itemId, "pending");
        const refused = await keepDocumentText(this.#repo, itemId, await this.#extractor.documentText(file, extension));
        if (refused !== null) {
          await this.#markFailed(itemId, refused);
          return false;
        }
      }
      await this.#repo.updateIndexStatus(itemId, "pending");
      if (item.summaryStatus !== "done") this.#summaries.enqueue(itemId);
      this.#indexing.enqueue(itemId);
      return true;
    } catch (err) {
      await this.#markFailed(itemId, errorMessage(err)).catch(() => undefined);
      return false;
    }
  }

  /**
   * Picks up the library items that the last run left unfinished (their queues
   * live in memory only): items still waiting for or in their indexing are
   * processed again, items whose summary was still to come go back to the
   * summary queue.
   */
  async resumeUnfinished(): Promise<ResumeResult> {
    const resumed: string[] = [];
    const open = (status: string) => status === "pending" || status === "indexing" || status === "generating";
    for (const item of await this.#repo.listAllLibrary()) {
      if (open(item.indexStatus)) {
        if (await this.reprocess(item.id)) resumed.push(item.id);
      } else if (open(item.summaryStatus)) {
        this.#summaries.enqueue(item.id);
        resumed.push(item.id);
      }
    }
    return { resumed };
  }

  async #markFailed(itemId: string, reason: string): Promise<void> {
    await markExtractionFailed(this.#repo, itemId, reason);
  }
}

/**
 * Stores the text a document keeps as the item's extracted text (a plain text file's text
 * straight from the host's read into the database). Answers null once it is stored, else
 * the reason nothing was: the text was refused, or a plain text file held only white space.
 */
export async function keepDocumentText(repo: LibraryRepo, itemId: string, found: DocumentText): Promise<string | null> {
  if ("refused" in found) return found.refused;
  if ("text" in found) {
    await repo.setExtractedText(itemId, found.text);
    return null;
  }
  return (await repo.setExtractedTextFromFile(itemId, found.file)) ? null : TEXT_EMPTY_EXTRACTION;
}

/** An item whose text could not be read: "failed", with the reason in its summary (failed too). */
export async function markExtractionFailed(repo: LibraryRepo, itemId: string, reason: string): Promise<void> {
  await repo.updateIndexStatus(itemId, "failed");
  await repo.updateSummary({ itemId, summary: `(提取失败: ${reason})`, status: "failed" });
}

export interface ResumeResult {
  /** Items whose text was read again or that went back to the queues. */
  resumed: string[];
}

function report(onProgress: ((progress: ImportProgress) => void) | undefined, progress: ImportProgress): void {
  if (!onProgress) return;
  try {
    onProgress(progress);
  } catch (err) {
    console.warn("[LibraryImporter] onProgress 抛错:", err);
  }
}
