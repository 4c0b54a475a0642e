// The process-wide library objects: the one repository of the library page and
// the importer, and the importer with its own summary and indexing queues, built
// at the first import. The summary queue is also where archived items of the
// library tools go.
import { HttpAiProvider } from "../engine/provider";
import { makeBackendTransport } from "../engine/transport";
import { getApiClient } from "../shell/api/client";
import { sidecarCallTool } from "../sidecar/client";
import { BlobStore } from "./blob_store";
import { EmbeddingClient } from "./embedding_client";
import { IndexingService } from "./indexing_service";
import { LibraryImporter } from "./importer";
import { getLibraryRepo } from "./library_ui_store";
import { SummaryService } from "./summary_service";
import { TextExtractor, type SidecarCaller } from "./text_extractor";

export { getLibraryRepo } from "./library_ui_store";

/** The sidecar's tool run as the text extractor calls it: name and arguments, nothing else. */
export const sidecarCaller: SidecarCaller = (tool, args) => sidecarCallTool(tool, args);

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

/** Replaces the process-wide objects (tests); without an argument they are built again on next use. */
export function setLibraryServicesForTests(next?: LibraryServiceSet): void {
  services = next ?? null;
}
