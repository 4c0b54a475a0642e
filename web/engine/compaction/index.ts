// Context compaction and persisted tool results.
export { foldMarker, maybeCompact, snipMessages, SNIP_KEEP_RECENT_TOOLS, SNIP_MIN_CHARS, type SnipResult } from "./maybe_compact";
export { createReadToolResultTool, EMPTY_FILEPATH_TEXT, READ_TOOL_RESULT_MAX_CHARS, type ToolResultReader } from "./read_tool_result";
export {
  DEFAULT_SUMMARY_MODEL,
  KEEP_RECENT,
  SUMMARY_INSTRUCTIONS,
  SummaryCompactor,
  summaryTranscript,
  type SummaryCompactorOptions,
} from "./summary_compactor";
export {
  buildPreviewMessage,
  formatCharCount,
  hostToolResultFiles,
  PREVIEW_CHARS,
  previewOf,
  TOOL_RESULTS_DIR,
  toolResultFileName,
  ToolResultStorage,
  type ToolResultFiles,
} from "./tool_result_storage";
