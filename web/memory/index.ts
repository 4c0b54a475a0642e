// Long-term memory: the store with its topic files, the embedding service, the
// memory tools, the background jobs and the settings section.
export { MemoryEmbeddingService, type MemoryEmbedder } from "./embedding_service";
export {
  AutoDream,
  appMetaClock,
  CONSOLIDATION_TIME_KEY,
  MemoryExtractionService,
  readConsolidationAnswer,
  readExtractionAnswer,
  type ConsolidationClock,
} from "./memory_jobs";
export { cappedRowContent, MemoryRepo, type MemoryRepoOptions } from "./memory_repo";
export { createDeleteMemoryTool, createSaveMemoryTool, createUpdateMemoryTool } from "./memory_tools";
export { formatIndex, parseTopicFile, sanitizeFileName, type MemoryFs } from "./topic_files";
export { isMemoryType, MEMORY_TYPE_LABELS, MEMORY_TYPES, memoryTypeLabel, type MemoryRecord, type MemoryType } from "./types";
