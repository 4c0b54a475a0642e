// The one reader of shell command text and what a simple command runs.
export * from "./words";
export * from "./commands";
export * from "./reader";
