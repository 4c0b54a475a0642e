// The composer of the chat page, its mention picker and registry, the footer bar
// and the todo strip. Loading it hands the chat turn the library as well.
import "../../library/register";

export {
  ChatInput,
  TEXT_PLACEHOLDER,
  type ChatInputHandle,
  type ChatInputProps,
  type ModelSource,
} from "./chat_input";
export { ChatFooterBar, readConversationWorkdir, type ChatFooterBarProps, type ModeSource } from "./chat_footer_bar";
export { type ComposerValue } from "./content";
export { ContextGauge, readGauge, DEFAULT_CONTEXT_WINDOW } from "./context_gauge";
export { MentionPicker, type MentionPickerProps, type PickerLibrary } from "./mention_picker";
export { MentionRegistry, mentionRegistry, useMentionRefs } from "./mention_registry";
export { ModelPicker, ReasoningPicker, selectedModel } from "./model_pickers";
export { TodoStrip, type TodoStripProps } from "./todo_strip";
