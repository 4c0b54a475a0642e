// Permission modes, the policy file, shell command rules, the decision for one call and the approval queue.
export * from "./approval_queue";
export * from "./mode";
export * from "./policy";
export * from "./rule_match";
export * from "./service";
export * from "./tool_lists";
export * from "./command_parts";
export * from "./command_rules";
