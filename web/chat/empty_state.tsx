// The empty-state placeholder lives in the shell's kit; the chat module names it here too.
export { EmptyState, type EmptyStateProps, type EmptyStateSize } from "../shell/kit/empty_state";
