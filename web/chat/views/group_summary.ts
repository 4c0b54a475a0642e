// The summary of a group of routine tool calls, accumulated call by call, and its
// one-line English description.
import { isRefusalResult } from "../../engine/tool_pipeline";
import type { ToolCallBlock } from "../blocks";
import {
  gitOperations,
  hasGitOperations,
  type BranchOperation,
  type CommitKind,
  type GitCommit,
  type GitPush,
  type PullRequestAction,
  type PullRequestOperation,
} from "./git_ops";
import { nonEmptyText, parseArgsObject } from "./text_cut";
import { toolCallHint, type ToolCallKind } from "./tool_kind";

export interface ToolGroupSummary {
  readFiles: Set<string>;
  otherReads: number;
  searches: number;
  listings: number;
  shellCommands: number;
  mcpCalls: number;
  mcpServers: Set<string>;
  /** Call id to the shell command it ran, while it is not known to be a git operation. */
  shellCommandById: Map<string, string>;
  commits: GitCommit[];
  pushes: GitPush[];
  branchOps: BranchOperation[];
  pullRequests: PullRequestOperation[];
  /** Shell commands that did at least one git or pull-request operation. */
  gitOpCommands: number;
  latestHint: string;
  anyRunning: boolean;
  anyError: boolean;
  /** Calls that ended in an error, refused ones included. */
  failed: number;
  /** Calls in the group. */
  calls: number;
  /** Calls the permission checks refused (they never ran), and how many of them were shell commands. */
  refused: number;
  refusedShell: number;
}

export function emptyToolGroupSummary(): ToolGroupSummary {
  return {
    readFiles: new Set(),
    otherReads: 0,
    searches: 0,
    listings: 0,
    shellCommands: 0,
    mcpCalls: 0,
    mcpServers: new Set(),
    shellCommandById: new Map(),
    commits: [],
    pushes: [],
    branchOps: [],
    pullRequests: [],
    gitOpCommands: 0,
    latestHint: "",
    anyRunning: false,
    anyError: false,
    failed: 0,
    calls: 0,
    refused: 0,
    refusedShell: 0,
  };
}

function addShellCall(summary: ToolGroupSummary, call: ToolCallBlock): void {
  summary.shellCommands += 1;
  const command = nonEmptyText(parseArgsObject(call.arguments_)?.command);
  if (command === undefined) return;
  summary.shellCommandById.set(call.toolUseId, command);
  if (!call.isComplete || call.result === undefined) return;
  const ops = gitOperations(command, call.result);
  if (!hasGitOperations(ops)) return;
  summary.commits.push(...ops.commits);
  summary.pushes.push(...ops.pushes);
  summary.branchOps.push(...ops.branchOps);
  summary.pullRequests.push(...ops.pullRequests);
  summary.gitOpCommands += 1;
  summary.shellCommandById.delete(call.toolUseId);
}

/** Adds one call of the given kind to the summary. */
export function addCallToSummary(summary: ToolGroupSummary, call: ToolCallBlock, kind: ToolCallKind): void {
  summary.calls += 1;
  if (call.isError && call.result !== undefined && isRefusalResult(call.result)) {
    // A refused call did nothing of its kind.
    summary.refused += 1;
    if (kind.isBash) summary.refusedShell += 1;
  } else if (kind.mcpServer !== undefined) {
    summary.mcpCalls += 1;
    summary.mcpServers.add(kind.mcpServer);
  } else if (kind.isBash) {
    addShellCall(summary, call);
  } else if (kind.isList) {
    summary.listings += 1;
  } else if (kind.isSearch) {
    summary.searches += 1;
  } else if (kind.isRead) {
    const path = call.name === "read_file" ? nonEmptyText(parseArgsObject(call.arguments_)?.path) : undefined;
    if (path !== undefined) summary.readFiles.add(path);
    else summary.otherReads += 1;
  }
  const hint = toolCallHint(call.name, call.arguments_);
  if (hint !== "") summary.latestHint = hint;
  if (!call.hasResult) summary.anyRunning = true;
  if (call.isError) {
    summary.anyError = true;
    summary.failed += 1;
  }
}

const COMMIT_WORDS: Readonly<Record<CommitKind, string>> = {
  committed: "committed",
  amended: "amended commit",
  "cherry-picked": "cherry-picked",
};

const PR_WORDS: Readonly<Record<PullRequestAction, string>> = {
  created: "created",
  edited: "edited",
  merged: "merged",
  commented: "commented on",
  closed: "closed",
  ready: "marked ready",
};

const counted = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The group's one-line description. */
export function summaryLine(summary: ToolGroupSummary): string {
  const running = summary.anyRunning;
  const verb = (done: string, doing: string) => (running ? doing : done);
  const phrases: string[] = [];

  const commitsByKind = new Map<CommitKind, string[]>();
  for (const commit of summary.commits) {
    const shas = commitsByKind.get(commit.kind) ?? [];
    shas.push(commit.sha);
    commitsByKind.set(commit.kind, shas);
  }
  for (const [kind, shas] of commitsByKind) phrases.push(`${COMMIT_WORDS[kind]} ${shas.join(", ")}`);

  if (summary.pushes.length > 0) {
    phrases.push(`pushed to ${[...new Set(summary.pushes.map((push) => push.branch))].join(", ")}`);
  }
  for (const op of summary.branchOps) phrases.push(op.action === "merged" ? `merged ${op.ref}` : `rebased onto ${op.ref}`);
  for (const pr of summary.pullRequests) phrases.push(`${PR_WORDS[pr.action]} PR #${pr.number}`);

  if (summary.searches > 0) {
    phrases.push(`${verb("searched for", "searching for")} ${counted(summary.searches, "pattern", "patterns")}`);
  }
  const reads = summary.readFiles.size + summary.otherReads;
  if (reads > 0) {
    const [one, many] = summary.readFiles.size > 0 ? ["file", "files"] : ["item", "items"];
    phrases.push(`${verb("read", "reading")} ${counted(reads, one, many)}`);
  }
  if (summary.listings > 0) {
    phrases.push(`${verb("listed", "listing")} ${counted(summary.listings, "directory", "directories")}`);
  }
  if (summary.mcpCalls > 0) {
    const servers = summary.mcpServers.size > 0 ? [...summary.mcpServers].join(", ") : "MCP";
    const times = summary.mcpCalls > 1 ? ` ${summary.mcpCalls} times` : "";
    phrases.push(`${verb("queried", "querying")} ${servers}${times}`);
  }
  const plainShell = summary.shellCommands - summary.gitOpCommands;
  if (plainShell > 0) phrases.push(`${verb("ran", "running")} ${counted(plainShell, "bash command", "bash commands")}`);

  if (summary.refusedShell > 0) phrases.push(`denied ${counted(summary.refusedShell, "bash command", "bash commands")}`);
  const refusedOther = summary.refused - summary.refusedShell;
  if (refusedOther > 0) phrases.push(`denied ${counted(refusedOther, "call", "calls")}`);

  if (phrases.length === 0) return running ? "Working…" : "Tool calls";
  const line = phrases.join(", ");
  return `${line.charAt(0).toUpperCase()}${line.slice(1)}${running ? "…" : ""}`;
}
