// The import itself (see library_import.ts, which connects to the host before this loads).
import { HttpAiProvider } from "../engine/provider";
import { makeBackendTransport } from "../engine/transport";
import { BlobStore } from "../library/blob_store";
import { EmbeddingClient } from "../library/embedding_client";
import { LibraryImporter, type ImportFile } from "../library/importer";
import { IndexingService } from "../library/indexing_service";
import { LibraryRepo } from "../library/library_repo";
import { SummaryService } from "../library/summary_service";
import { TextExtractor } from "../library/text_extractor";
import { ApiClient } from "../shell/api/client";
import { openDatabase } from "../shell/db/handle";

export interface ImportedDocument {
  id: string;
  displayName: string;
  spaceId: string | null;
  indexStatus: string;
}

/** Imports the files into the default Space and waits until they are summarized and indexed. */
export async function runImport(
  backendOrigin: string,
  tokens: { accessToken: string; refreshToken: string },
  files: ImportFile[],
): Promise<{ imported: ImportedDocument[]; failed: { path: string; error: string }[] }> {
  await openDatabase();
  let access: string | null = tokens.accessToken;
  let refresh: string | null = tokens.refreshToken;
  const client = new ApiClient({
    storage: {
      getAccessToken: () => access,
      getRefreshToken: () => refresh,
      setAccessToken: (t) => void (access = t),
      setRefreshToken: (t) => void (refresh = t),
    },
    onForceLogout: () => {},
    onQuotaExhausted: () => {},
    baseUrl: backendOrigin,
  });
  const repo = new LibraryRepo();
  const embeddings = new EmbeddingClient(client);
  const indexing = new IndexingService(repo, embeddings);
  const summaries = new SummaryService(new HttpAiProvider({ transport: makeBackendTransport(client) }), repo);
  const importer = new LibraryImporter(new BlobStore(), repo, new TextExtractor(), summaries, indexing);
  const result = await importer.importFiles({ files });
  await Promise.all([indexing.whenIdle(), summaries.whenIdle()]);
  const imported: ImportedDocument[] = [];
  for (const item of result.imported) {
    const now = await repo.getItem(item.id);
    imported.push({ id: item.id, displayName: item.displayName, spaceId: item.spaceId, indexStatus: now?.indexStatus ?? "" });
  }
  return { imported, failed: result.failed };
}
