// The views of the chat's blocks: the block view, tool cards, diff cards and tool groups.
export { BlockView, type BlockViewProps } from "./block_view";
export { UserMessageBubble, type UserMessageBubbleProps } from "./user_bubble";
export { ErrorBlockView, NoticeBlockView, TextBlockView, ThinkingBlockView, thinkingSummary, thinkingTitle } from "./text_views";
export { ToolCallCard, type ToolCallCardProps } from "./tool_call_card";
export { ToolGroupCard, type ToolGroupCardProps } from "./tool_group_card";
export { groupToolCalls, type DisplayItem } from "./grouping";
export { addCallToSummary, emptyToolGroupSummary, summaryLine, type ToolGroupSummary } from "./group_summary";
export { toolCallHint, toolCallKind, type ToolCallKind } from "./tool_kind";
export { gitOperations, type GitOperations } from "./git_ops";
export { argumentSummary, cutText, toolDisplayName } from "./text_cut";
export { ImageLayer, ImageThumb, imageDataUrl } from "./image_layer";
