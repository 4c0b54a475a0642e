// The library's objects over the real host and stand-in backend: a signed-in
// backend client of a fresh account, short waits for the indexing retries, and
// files written under the documents folder the host may read.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { HttpAiProvider } from "../engine/provider";
import { makeBackendTransport } from "../engine/transport";
import { openDatabase } from "../shell/db/handle";
import { requireHosts } from "../test/hosts";
import { uniqueId } from "../test/unique_id";
import { webHarness } from "../tools/web/itest_harness";
import { BlobStore } from "./blob_store";
import { EmbeddingClient } from "./embedding_client";
import { LibraryImporter } from "./importer";
import { IndexingService } from "./indexing_service";
import { LibraryRepo } from "./library_repo";
import { sidecarCaller } from "./library_services";
import { SummaryService } from "./summary_service";
import { TextExtractor } from "./text_extractor";

export async function libraryHarness(options: { repo?: LibraryRepo } = {}) {
  const hosts = requireHosts();
  await openDatabase();
  const web = await webHarness();
  const repo = options.repo ?? new LibraryRepo();
  const embeddings = new EmbeddingClient(web.client);
  const indexing = new IndexingService(repo, embeddings, undefined, { retryBaseMs: 5 });
  const summaries = new SummaryService(new HttpAiProvider({ transport: makeBackendTransport(web.client) }), repo);
  const extractor = new TextExtractor({ sidecarCall: sidecarCaller });
  const blobs = new BlobStore();
  const importer = new LibraryImporter(blobs, repo, extractor, summaries, indexing);
  const folder = join(hosts.home, "Documents", "kelvro", "library-itest", uniqueId("files"));
  mkdirSync(folder, { recursive: true });
  return {
    ...web,
    hosts,
    repo,
    embeddings,
    indexing,
    summaries,
    extractor,
    blobs,
    importer,
    folder,
    /** Writes a file into the harness's folder and answers its absolute path. */
    file(name: string, content: string | Uint8Array): string {
      const p = join(folder, name);
      writeFileSync(p, content);
      return p;
    },
    /** Both queues idle. */
    async settle(): Promise<void> {
      await Promise.all([indexing.whenIdle(), summaries.whenIdle()]);
    },
  };
}
