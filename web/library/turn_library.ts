// The library objects of one chat turn: its own repository, blob store,
// embedding client, knowledge query over that client and indexing queue. Every
// row of the tool table that needs the library takes the same record for the
// same turn.
import type { ApiClient } from "../shell/api/client";
import { BlobStore } from "./blob_store";
import { EmbeddingClient } from "./embedding_client";
import { IndexingService } from "./indexing_service";
import { KnowledgeQuery } from "./knowledge_query";
import { LibraryRepo } from "./library_repo";

export interface TurnLibrary {
  repo: LibraryRepo;
  blobStore: BlobStore;
  embeddingClient: EmbeddingClient;
  query: KnowledgeQuery;
  indexing: IndexingService;
}

const perTurn = new WeakMap<object, TurnLibrary>();

/** The turn's library record, made on first request; `turn` is the turn's tool-table dependencies. */
export function turnLibrary(turn: { backendClient: Pick<ApiClient, "post"> }): TurnLibrary {
  let found = perTurn.get(turn);
  if (!found) {
    const repo = new LibraryRepo();
    const embeddingClient = new EmbeddingClient(turn.backendClient);
    found = {
      repo,
      blobStore: new BlobStore(),
      embeddingClient,
      query: new KnowledgeQuery(embeddingClient),
      indexing: new IndexingService(repo, embeddingClient),
    };
    perTurn.set(turn, found);
  }
  return found;
}
