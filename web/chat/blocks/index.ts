// The display blocks of the chat page and their process-wide registries.
export * from "./blocks";
export * from "./chat_blocks";
export * from "./registry";
