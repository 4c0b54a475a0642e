// The tool names the permission modes treat as a group: read-only tools (auto and
// plan mode allow them) and edit tools (acceptEdits allows them).

export const READ_ONLY_TOOLS: ReadonlySet<string> = new Set([
  "read_file",
  "list_files",
  "find_files",
  "grep_files",
  "library_search",
  "library_list",
  "library_get",
  "web_search",
  "web_fetch",
  "get_current_time",
  "task_list",
  "task_get",
  "read_async_task",
  "read_tool_result",
  "tool_search",
  "excel_read_cells",
  "excel_get_metadata",
  "git_status",
  "lsp",
  "exit_plan_mode",
  "enter_plan_mode",
  "ask_user_question",
  "todo_write",
  "task_create",
  "task_update",
  "skill",
  "monitor",
]);

export const EDIT_TOOLS: ReadonlySet<string> = new Set([
  "write_file",
  "edit_file",
  "move_file",
  "copy_file",
  "delete_file",
  "delete_folder",
  "library_save",
  "save_memory",
  "update_memory",
  "delete_memory",
  "excel_modify",
  "excel_export",
]);

export const isReadOnlyTool = (toolName: string): boolean => READ_ONLY_TOOLS.has(toolName);
