export { MarkdownView, type MarkdownViewProps } from "./markdown_view";
export { escapeCode, highlightCode, languageForFence, languageForFileName, PLAINTEXT } from "./languages";
export { normalizeTexDelimiters, renderTex } from "./tex";
