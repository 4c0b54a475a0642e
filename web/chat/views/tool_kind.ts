// Which routine kind a tool call is (a read, a search, a listing, a shell command or a
// read-only MCP query), and the short hint a folded group shows for its latest call.
import { mcpToolMeta } from "../../processes/mcp";
import { commandWords, readShell, type ShellPart } from "../../engine/shell";
import { clipText, firstNonEmptyLine, isRecord, nonEmptyText, parseArgsObject } from "./text_cut";

/** At most one flag is set; a call without a kind is never grouped. */
export interface ToolCallKind {
  isRead?: true;
  isSearch?: true;
  isList?: true;
  isBash?: true;
  /** The server of a tool its server marks read-only. */
  mcpServer?: string;
}

const READ: ToolCallKind = { isRead: true };
const SEARCH: ToolCallKind = { isSearch: true };
const LIST: ToolCallKind = { isList: true };
const BASH: ToolCallKind = { isBash: true };

const FIXED_KINDS: ReadonlyMap<string, ToolCallKind> = new Map([
  ...[
    "read_file",
    "git_status",
    "get_current_time",
    "library_get",
    "web_fetch",
    "analyze_image",
    "excel_read_cells",
    "excel_get_metadata",
    "read_async_task",
    "read_tool_result",
    "task_get",
    "task_output",
  ].map((name) => [name, READ] as const),
  ...["find_files", "grep_files", "library_search", "web_search", "tool_search"].map((name) => [name, SEARCH] as const),
  ...["list_files", "library_list", "task_list"].map((name) => [name, LIST] as const),
]);

const LIST_COMMANDS = new Set(["ls", "dir", "tree", "du", "df", "stat", "find", "get-childitem"]);
const SEARCH_COMMANDS = new Set(["grep", "egrep", "fgrep", "rg", "ripgrep", "ag", "select-string"]);
const READ_COMMANDS = new Set([
  "cat",
  "head",
  "tail",
  "less",
  "more",
  "type",
  "echo",
  "printf",
  "pwd",
  "whoami",
  "hostname",
  "date",
  "uname",
  "wc",
  "file",
  "env",
  "printenv",
  "which",
  "where",
]);
const GIT_READ_SUBCOMMANDS = new Set([
  "status",
  "log",
  "diff",
  "show",
  "blame",
  "branch",
  "tag",
  "remote",
  "config",
  "rev-parse",
  "describe",
  "shortlog",
  "ls-files",
  "ls-tree",
  "cat-file",
  "reflog",
  "stash",
]);
const LSP_READ_ACTIONS = new Set(["hover", "definition", "references", "diagnostics", "languages"]);

function partKind(part: ShellPart): ToolCallKind {
  if (!part.command) return BASH;
  const [name, ...rest] = commandWords(part.command);
  const first = (name ?? "").toLowerCase();
  if (LIST_COMMANDS.has(first)) return LIST;
  if (SEARCH_COMMANDS.has(first)) return SEARCH;
  if (READ_COMMANDS.has(first)) return READ;
  if (first === "git") return rest[0] !== undefined && GIT_READ_SUBCOMMANDS.has(rest[0]) ? READ : BASH;
  return BASH;
}

/** A redirection that writes to a file: a ">" operator whose target is neither a descriptor (`2>&1`) nor /dev/null. */
function writesToFile(part: ShellPart): boolean {
  return part.redirects.some((r) => {
    if (!r.op.includes(">")) return false;
    const target = r.target?.value ?? "";
    if (r.op.endsWith(">&") && /^(\d+|-)$/.test(target)) return false;
    return target !== "/dev/null";
  });
}

/**
 * A shell command's kind comes from all of its parts (split at `;`, `&&`, `||`, `|`, `&`,
 * line ends and inside substitutions): a command that writes a file through a redirection,
 * or has any part that is not a read, a search or a listing, counts as a shell command;
 * otherwise its first part decides.
 */
function bashKind(command: string): ToolCallKind {
  const { parts } = readShell(command);
  if (parts.some(writesToFile)) return BASH;
  const kinds = parts.map(partKind);
  if (kinds.length === 0 || kinds.includes(BASH)) return BASH;
  return kinds[0]!;
}

/** The call's kind, from its name and its arguments text; none for a call that is never grouped. */
export function toolCallKind(name: string, argumentsText: string): ToolCallKind | undefined {
  const fixed = FIXED_KINDS.get(name);
  if (fixed) return fixed;
  if (name.startsWith("mcp__")) {
    const meta = mcpToolMeta(name);
    return meta?.readOnlyHint ? { mcpServer: meta.serverName } : undefined;
  }
  if (name !== "bash" && name !== "lsp" && name !== "notebook_edit") return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(argumentsText);
  } catch {
    return undefined;
  }
  const args = isRecord(parsed) ? parsed : {};
  if (name === "bash") {
    const command = nonEmptyText(args.command);
    return command === undefined ? BASH : bashKind(command);
  }
  if (name === "lsp") return typeof args.action === "string" && LSP_READ_ACTIONS.has(args.action) ? READ : undefined;
  if (args.action === "read") return READ;
  return args.action === "list" ? LIST : undefined;
}

const HINT_LIMIT = 60;

type HintOf = (args: Record<string, unknown>) => string | undefined;

const field =
  (...keys: string[]): HintOf =>
  (args) => {
    for (const key of keys) {
      const text = nonEmptyText(args[key]);
      if (text !== undefined) return text;
    }
    return undefined;
  };

const quoted =
  (key: string): HintOf =>
  (args) => {
    const text = nonEmptyText(args[key]);
    return text === undefined ? undefined : `"${text}"`;
  };

const fixedText =
  (text: string): HintOf =>
  () =>
    text;

/** The action, then a blank and the file when one is named. */
const actionOn =
  (...fileKeys: string[]): HintOf =>
  (args) => {
    const action = nonEmptyText(args.action);
    if (action === undefined) return undefined;
    const file = field(...fileKeys)(args);
    return file === undefined ? action : `${action} ${file}`;
  };

const HINTS: Readonly<Partial<Record<string, HintOf>>> = {
  read_file: field("path"),
  find_files: field("pattern", "glob"),
  grep_files: quoted("pattern"),
  list_files: (args) => field("path")(args) ?? ".",
  git_status: fixedText("git status"),
  library_search: quoted("query"),
  library_get: field("id"),
  library_list: field("space_id"),
  web_search: quoted("query"),
  web_fetch: field("url"),
  analyze_image: field("path", "absPath"),
  excel_read_cells: field("path"),
  excel_get_metadata: field("path"),
  read_async_task: field("task_id"),
  read_tool_result: field("filepath"),
  task_get: field("taskId"),
  task_list: fixedText("tasks"),
  task_output: field("task_id"),
  tool_search: quoted("query"),
  bash: (args) => {
    const command = nonEmptyText(args.command);
    return command === undefined ? undefined : clipText(firstNonEmptyLine(command), HINT_LIMIT);
  },
  lsp: actionOn("file_path", "path"),
  notebook_edit: actionOn("notebook_path", "path"),
};

/** The short hint of a call ("" when it has none). */
export function toolCallHint(name: string, argumentsText: string): string {
  const args = parseArgsObject(argumentsText);
  if (!args) return "";
  if (name.startsWith("mcp__")) {
    const first = Object.values(args).find((value) => nonEmptyText(value) !== undefined) as string | undefined;
    return first === undefined ? "" : clipText(first, HINT_LIMIT);
  }
  const hintOf = Object.hasOwn(HINTS, name) ? HINTS[name] : undefined;
  return hintOf?.(args) ?? "";
}
