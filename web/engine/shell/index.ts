// The one reader of shell command text, the table of programs, and what a simple command runs.
export * from "./words";
export * from "./programs";
export * from "./commands";
export * from "./reader";
