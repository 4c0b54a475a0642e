// The process tools of the chat turns: shell commands (with the conversation's file history
// picking up what each one changed), git status and worktrees, notebook cells, language servers.
import { registerToolRow } from "../../engine/tool_table";
import { FileHistoryHook, getFileHistory } from "../../file_history";
import { createBashTool } from "../../processes/bash";
import { createEnterWorktreeTool, createGitStatusTool } from "../../processes/git";
import { createLspTool } from "../../processes/lsp";
import { createNotebookEditTool } from "../../processes/notebook";

registerToolRow("git_status", { build: (deps) => [createGitStatusTool(deps.locator)] });
registerToolRow("enter_worktree", { asksApproval: true, build: (deps) => [createEnterWorktreeTool(deps.locator)] });
registerToolRow("lsp", {
  asksApproval: true,
  build: (deps) => [createLspTool(deps.locator, { beforeChange: (ctx, locator, paths) => FileHistoryHook(ctx, locator, paths) })],
});
registerToolRow("notebook_edit", { asksApproval: true, build: () => [createNotebookEditTool()] });
registerToolRow("bash", {
  asksApproval: true,
  build: (deps) => [
    createBashTool({
      locator: deps.locator,
      scanChanges: async (conversationId, workdir, since) =>
        (await getFileHistory(conversationId, workdir)).scanForBashChanges(since),
    }),
  ],
});
