// Long-term memory in the chat turns: the process's one memory store and its
// embedding service in the shared services, the memory tools' rows, the store's
// user at every assembly, and the memory jobs after a clean turn.
import { turnUserId } from "../../engine/assembly";
import { registerSharedService, sharedService } from "../../engine/shared_services";
import { registerToolRow } from "../../engine/tool_table";
import { setChatTurnHooks } from "../../engine/turn_hooks";
import { EmbeddingClient } from "../../library/embedding_client";
import {
  AutoDream,
  createDeleteMemoryTool,
  createSaveMemoryTool,
  createUpdateMemoryTool,
  MemoryEmbeddingService,
  MemoryExtractionService,
  MemoryRepo,
} from "../../memory";

registerSharedService("memoryRepo", () => new MemoryRepo({ currentUser: turnUserId }));
registerSharedService("memoryEmbeddingService", () => new MemoryEmbeddingService(getMemoryRepo(), new EmbeddingClient()));

/** The process's memory store. */
export function getMemoryRepo(): MemoryRepo {
  return sharedService("memoryRepo") as MemoryRepo;
}

/** The process's memory embedding service, made on first use. */
export function getMemoryEmbeddingService(): MemoryEmbeddingService {
  return sharedService("memoryEmbeddingService") as MemoryEmbeddingService;
}

registerToolRow("save_memory", { build: () => [createSaveMemoryTool(getMemoryRepo(), getMemoryEmbeddingService())] });
registerToolRow("update_memory", { build: () => [createUpdateMemoryTool(getMemoryRepo(), getMemoryEmbeddingService())] });
registerToolRow("delete_memory", { build: () => [createDeleteMemoryTool(getMemoryRepo())] });

/** Sets the memory members of the chat turn hooks (again after a reset in tests). */
export function installMemoryHooks(): void {
  setChatTurnHooks({
    setMemoryUser(userId) {
      void getMemoryRepo().startForUser(userId);
    },
    startMemoryJobs({ newProvider, messages, baseIndex }) {
      const repo = getMemoryRepo();
      const embedder = getMemoryEmbeddingService();
      void new MemoryExtractionService({ provider: newProvider(), repo, embedder }).extractAndSave(messages, baseIndex);
      void new AutoDream({ provider: newProvider(), repo, embedder }).maybeConsolidate();
    },
  });
}

installMemoryHooks();
