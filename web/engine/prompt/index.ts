// System-prompt composition and output styles.
export {
  MEMORY_CONTENT_MAX_CHARS,
  MEMORY_RECALL_LIMIT,
  MEMORY_SEARCH_K,
  PROMPT_SECTION_NAMES,
  SystemPromptComposer,
  promptSections,
  type EmbeddingSource,
  type MemoryRecallSource,
  type PromptAgentEntry,
  type PromptComposerSources,
  type PromptListSource,
  type PromptMcpEntry,
  type PromptMemory,
  type PromptSection,
  type PromptSkillEntry,
} from "./composer";
export {
  BUILTIN_STYLE_SOURCE,
  DEFAULT_OUTPUT_STYLE,
  DEFAULT_STYLE_NAME,
  OUTPUT_STYLE_STORAGE_KEY,
  OutputStyleRegistry,
  getOutputStyleRegistry,
  type OutputStyle,
  type OutputStyleSnapshot,
  type StyleNameStorage,
} from "./output_styles";
export * from "./sections";
