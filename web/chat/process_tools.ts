// The process tools of the chat turns: git status and worktrees, notebook cells.
import { registerToolRow } from "../engine/tool_table";
import { createEnterWorktreeTool, createGitStatusTool } from "../processes/git";
import { createNotebookEditTool } from "../processes/notebook";

registerToolRow("git_status", { build: (deps) => [createGitStatusTool(deps.locator)] });
registerToolRow("enter_worktree", { asksApproval: true, build: (deps) => [createEnterWorktreeTool(deps.locator)] });
registerToolRow("notebook_edit", { asksApproval: true, build: (deps) => [createNotebookEditTool(deps.locator)] });
