// The chat page's virtualised message list, its jump navigation and scroll-follow signals.
export * from "./finweck_tree";
export * from "./follow_signals";
export * from "./jump_entries";
export * from "./jump_strip";
export * from "./scroll_bottom_watcher";
export * from "./use_follow_signals";
export * from "./virtual_list";
export * from "./frame_coalescer";
