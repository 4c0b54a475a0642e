// Permission modes, the policy file, the decision for one call and the approval queue.
export * from "./approval_queue";
export * from "./mode";
export * from "./policy";
export * from "./rule_match";
export * from "./service";
export * from "./tool_lists";
