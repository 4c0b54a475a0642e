// The process-wide library objects: the one repository of the library page and
// the importer, and the importer with its own summary and indexing queues, built
// at the first import. The summary queue is also where archived items of the
// library tools go.
import { HttpAiProvider } from "../engine/provider";
import { makeBackendTransport } from "../engine/transport";
import { getApiClient } from "../shell/api/client";
import { sidecarCallTool } from "../sidecar/client";
import { ensureSidecarStarted } from "../sidecar/instance";
import "../sidecar/register";
import { BlobStore } from "./blob_store";
import { EmbeddingClient } from "./embedding_client";
import { IndexingService } from "./indexing_service";
import { LibraryImporter } from "./importer";
import { getLibraryRepo, reloadItems } from "./library_ui_store";
import { SummaryService } from "./summary_service";
import { TextExtractor, type SidecarCaller } from "./text_extractor";

export { getLibraryRepo } from "./library_ui_store";

/**
 * The sidecar's tool run as the text extractor calls it: name and arguments,
 * nothing else. The sidecar is started first when it does not run yet (an
 * import may come before the first chat turn).
 */
export const sidecarCaller: SidecarCaller = async (tool, args) => {
  await ensureSidecarStarted();
  return sidecarCallTool(tool, args);
};

export interface LibraryServiceSet {
  importer: LibraryImporter;
  blobStore: BlobStore;
  embeddingClient: EmbeddingClient;
  indexing: IndexingService;
  summaries: SummaryService;
  extractor: TextExtractor;
}

let services: LibraryServiceSet | null = null;

function build(): LibraryServiceSet {
  const repo = getLibraryRepo();
  const blobStore = new BlobStore();
  const embeddingClient = new EmbeddingClient(getApiClient());
  const indexing = new IndexingService(repo, embeddingClient);
  const summaries = new SummaryService(new HttpAiProvider({ transport: makeBackendTransport(getApiClient()) }), repo);
  const extractor = new TextExtractor({ sidecarCall: sidecarCaller });
  const importer = new LibraryImporter(blobStore, repo, extractor, summaries, indexing);
  return { importer, blobStore, embeddingClient, indexing, summaries, extractor };
}

/** The library's process-wide objects, built on first use. */
export function getLibraryServices(): LibraryServiceSet {
  services ??= build();
  return services;
}

/** The one importer of the library page and the upload tool. */
export function getLibraryImporter(): LibraryImporter {
  return getLibraryServices().importer;
}

/** The summary queue of the importer, shared with the library tools. */
export function getLibrarySummaryQueue(): SummaryService {
  return getLibraryServices().summaries;
}

/** Processes a failed item again (its menu's "重试"), then reloads the list. */
export async function retryItemAndReload(itemId: string): Promise<void> {
  const retried = getLibraryImporter().reprocess(itemId);
  // The list shows the item waiting while its text is read again.
  await reloadItems();
  await retried;
  await reloadItems();
}

/**
 * Indexes an item again with the embedding model of now (its menu's "重试" when its passages
 * have another dimension): the old passages go, then it is processed like a failed one. It is
 * marked waiting first: between the two steps a reload of the list would otherwise show an item
 * without passages as indexed.
 */
export async function reindexItemAndReload(itemId: string): Promise<void> {
  const repo = getLibraryRepo();
  await repo.updateIndexStatus(itemId, "pending");
  await repo.deleteChunks(itemId);
  await retryItemAndReload(itemId);
}

let resumed: Promise<void> | null = null;

/** Picks up the items the last run of the program left unfinished; once per process. */
export function resumeUnfinishedLibraryItems(): Promise<void> {
  resumed ??= getLibraryImporter()
    .resumeUnfinished()
    .then(({ resumed: ids }) => {
      if (ids.length > 0) console.info(`[library] 继续处理上次未完成的 ${ids.length} 份资料`);
    })
    .catch((err: unknown) => console.warn("[library] 继续处理未完成资料失败:", err));
  return resumed;
}

/** Replaces the process-wide objects (tests); without an argument they are built again on next use. */
export function setLibraryServicesForTests(next?: LibraryServiceSet): void {
  services = next ?? null;
}
