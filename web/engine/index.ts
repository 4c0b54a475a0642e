// The agent engine: message records, the model stream, the tool framework and the turn engine.
export * from "./messages";
export * from "./ids";
export * from "./citations";
export * from "./conversation";
export * from "./stream_types";
export * from "./sse";
export * from "./transport";
export * from "./provider";
export * from "./tool";
export * from "./validation";
export * from "./permission_types";
export * from "./compaction_types";
export * from "./prompt_types";
export * from "./engine_events";
export * from "./tool_pipeline";
export * from "./history";
export * from "./engine";
