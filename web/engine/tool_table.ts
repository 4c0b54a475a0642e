// The tool list of one engine assembly: one slot per row, in the fixed order in
// which the model is offered the tools. The module that builds a tool registers
// its row's builder here (`registerToolRow`) when it is loaded; a row whose
// builder is not registered contributes nothing. The sidecar tools' row is filled
// from the adapters the turn is given; the MCP tool wrappers come after the
// table, from the current tool list (tool_list.ts).
import type { ApiClient } from "../shell/api/client";
import type { QueryEngine } from "./engine";
import type { PermissionService } from "./permission_types";
import type { AiProvider } from "./stream_types";
import type { Tool } from "./tool";
import type { TurnTaskRepository } from "./task_types";
import type { WorkdirLocator } from "./workdir";

/** The rows of the table, in order. Rows that hold several tools are named for their group. */
export const TOOL_ROWS = [
  "get_current_time",
  "sleep",
  "push_notification",
  "bash",
  "git_status",
  "enter_worktree",
  "notebook_edit",
  "lsp",
  "task_output",
  "monitor",
  "schedule_reminder",
  "file_tools",
  "web_fetch",
  "library_search",
  "library_list",
  "library_get",
  "library_save",
  "excel_tools",
  "download_to_outputs",
  "generate_image",
  "generate_animation",
  "generate_pptx",
  "ask_user_question",
  "enter_plan_mode",
  "exit_plan_mode",
  "todo_write",
  "read_tool_result",
  "web_search",
  "analyze_image",
  "save_memory",
  "update_memory",
  "delete_memory",
  "request_upload",
  "skill",
  "install_skill",
  "task_tools",
  "sidecar_tools",
  "agent",
  "read_async_task",
  "install_mcp_server",
  "uninstall_mcp_server",
  "tool_search",
] as const;

export type ToolRow = (typeof TOOL_ROWS)[number];

/** The tools of the rows that hold several, in order; the sidecar tools stand as one "py__*". */
const ROW_GROUPS: Partial<Record<ToolRow, readonly string[]>> = {
  file_tools: [
    "read_file",
    "write_file",
    "edit_file",
    "list_files",
    "delete_file",
    "delete_folder",
    "move_file",
    "copy_file",
    "find_files",
    "grep_files",
  ],
  excel_tools: ["excel_read_cells", "excel_get_metadata", "excel_export", "excel_modify"],
  task_tools: ["task_create", "task_get", "task_update", "task_list", "task_stop"],
  /** "py__" + name, in the order the sidecar manager lists them. */
  sidecar_tools: ["py__*"],
};

/**
 * Every tool name of the table in order. An assembled list without its sidecar
 * tools and MCP wrappers is always a subsequence of this.
 */
export const TOOL_NAME_ORDER: readonly string[] = TOOL_ROWS.flatMap((row) => ROW_GROUPS[row] ?? [row]);

/** The title resolver the output tools name their files by. */
export interface TitleResolver {
  /** The conversation's title as read at assembly ("对话" when it has none); "对话" for any other id. */
  resolve(conversationId: string): string;
}

/**
 * What the rows are built from: the "given" column of the table as one record.
 * The issue that creates a service adds its member here, beside the row that
 * needs it.
 */
export interface ToolTableDeps {
  conversationId: string;
  /** The turn's user id. */
  userId: string;
  /** The turn's working-directory locator. */
  locator: WorkdirLocator;
  /** The turn's model provider. */
  provider: AiProvider;
  /** The chat model of the turn (the refining model of `web_fetch`). */
  chatModel: string;
  /** The backend client. */
  backendClient: ApiClient;
  titleResolver: TitleResolver;
  /** The sidecar tool adapters, in the sidecar manager's order. */
  sidecarTools: readonly Tool[];
  /** The turn's permission service; a tool that asks for approval is offered only when there is one. */
  permissionService?: PermissionService;
  /** The deferred tools of the current tool list (the source of `tool_search`). */
  deferredTools(): Tool[];
  /** The turn's task repository, when the task module provides one. */
  taskRepo?: TurnTaskRepository;
}

export interface ToolRowBuilder {
  build(deps: ToolTableDeps): Tool[];
  /**
   * Set for rows whose tools may ask the user for approval: such a row is left
   * out while the turn has no permission service, so nothing that needs an
   * approval ever runs without one.
   */
  asksApproval?: boolean;
  /**
   * Called once the turn's engine exists, with the tools this row built (the
   * `agent` row gives its tool the sub-agent runner over the engine here).
   */
  attach?: (built: Tool[], engine: QueryEngine, currentTools: () => Tool[]) => void;
}

export interface FixedTools {
  /** Every row's tools in order, without the MCP wrappers. */
  tools: Tool[];
  /** Hands the engine to the rows that need it. */
  attach(engine: QueryEngine, currentTools: () => Tool[]): void;
}

const builders = new Map<ToolRow, ToolRowBuilder>();

/** Installs the builder of a row (the module that builds those tools calls this when it loads). */
export function registerToolRow(row: ToolRow, builder: ToolRowBuilder): void {
  if (row === "sidecar_tools") throw new Error("sidecar_tools 行由组装时给的 adapter 填充");
  builders.set(row, builder);
}

/** Removes a row's builder (tests). */
export function unregisterToolRow(row: ToolRow): void {
  builders.delete(row);
}

/** The fixed tools of one assembly: every row in order, without the MCP wrappers. */
export function buildFixedTools(deps: ToolTableDeps): FixedTools {
  const tools: Tool[] = [];
  const attachments: (() => void)[] = [];
  let engineOf: { engine: QueryEngine; currentTools: () => Tool[] } | null = null;
  for (const row of TOOL_ROWS) {
    if (row === "sidecar_tools") {
      tools.push(...deps.sidecarTools);
      continue;
    }
    const builder = builders.get(row);
    if (!builder) continue;
    if (builder.asksApproval && !deps.permissionService) continue;
    const built = builder.build(deps);
    tools.push(...built);
    if (builder.attach) attachments.push(() => builder.attach?.(built, engineOf!.engine, engineOf!.currentTools));
  }
  return {
    tools,
    attach(engine, currentTools) {
      engineOf = { engine, currentTools };
      for (const run of attachments) run();
    },
  };
}

/** One tool of one server of the MCP registry. */
export interface McpToolEntry {
  serverName: string;
  toolName: string;
}

/** What the current tool list needs of the MCP registry: its tools in registry order, and their wrappers. */
export interface McpToolSource<E extends McpToolEntry = McpToolEntry> {
  listTools(): E[];
  /** The deferred `McpToolWrapper` ("mcp__<server>__<tool>") of one entry. */
  wrap(entry: E): Tool;
}

/**
 * The current tool list, computed on demand: the fixed tools followed by one
 * wrapper per MCP tool. While the registry's tools stay the same, the same list
 * object comes back, so the engine can tell by identity that nothing changed.
 * Without an MCP source the list is the fixed tools, always the same object.
 */
export function createCurrentToolList<E extends McpToolEntry>(fixed: readonly Tool[], mcp?: McpToolSource<E>): () => Tool[] {
  let last: { key: string; list: Tool[] } | null = null;
  return () => {
    const entries = mcp ? mcp.listTools() : [];
    const key = entries.map((e) => `${e.serverName}::${e.toolName}`).join("\n");
    if (last && last.key === key) return last.list;
    const list = [...fixed, ...entries.map((e) => mcp!.wrap(e))];
    last = { key, list };
    return list;
  };
}
