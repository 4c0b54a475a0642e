export { createEnterWorktreeTool, quoteShellArgs, WORKTREES_DIR, worktreeArgs } from "./enter_worktree";
export { createGitStatusTool, formatGitStatus, gitStatusLine } from "./git_status";
export { runShellLine, type GitRunnerHost, type ShellRunResult } from "./run_git";
