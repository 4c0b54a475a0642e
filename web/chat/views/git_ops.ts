// What a shell command did in git and on pull requests, read from the command text and
// its output: commits, pushes, merges and rebases, and pull-request actions.

export type CommitKind = "committed" | "amended" | "cherry-picked";
export type BranchAction = "merged" | "rebased";
export type PullRequestAction = "created" | "edited" | "merged" | "commented" | "closed" | "ready";

export interface GitCommit {
  /** The hash's first 7 characters. */
  sha: string;
  kind: CommitKind;
}

export interface GitPush {
  branch: string;
}

export interface BranchOperation {
  ref: string;
  action: BranchAction;
}

export interface PullRequestOperation {
  number: number;
  url?: string;
  action: PullRequestAction;
}

export interface GitOperations {
  commits: GitCommit[];
  pushes: GitPush[];
  branchOps: BranchOperation[];
  pullRequests: PullRequestOperation[];
}

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/** "git", then global options (-c/-C and a value, or --name=value), then the subcommand as a whole word. */
function subcommandPattern(subcommand: string): RegExp {
  return new RegExp(
    `(?<![\\w-])git(?:\\s+(?:-[cC]\\s+\\S+|--[\\w-]+=\\S*))*\\s+${escapeRegExp(subcommand)}(?![\\w-])`,
  );
}

const COMMIT = subcommandPattern("commit");
const CHERRY_PICK = subcommandPattern("cherry-pick");
const PUSH = subcommandPattern("push");
const MERGE = subcommandPattern("merge");
const REBASE = subcommandPattern("rebase");

const COMMIT_LINE = /\[[\w./-]+(?: \(root-commit\))? ([0-9a-fA-F]+)\]/;
const PUSH_LINE = /^\s*[+\-*!= ]?\s*(?:\[new branch\]|\S+?\.{2,}\S+)\s+\S+\s*->\s*(\S+)/;
const PR_COMMAND = /(?<![\w-])gh\s+pr\s+(create|edit|merge|comment|close|ready)(?![\w-])/;
const PR_URL = /https:\/\/github\.com\/[^/\s]+\/[^/\s]+\/pull\/(\d+)/;
const PR_WORDS = /[Pp]ull request (?:[\w.-]+\/[\w.-]+#)?#?(\d+)/;

const PR_ACTIONS: Readonly<Partial<Record<string, PullRequestAction>>> = {
  create: "created",
  edit: "edited",
  merge: "merged",
  comment: "commented",
  close: "closed",
  ready: "ready",
};

/** The first argument after the matched subcommand that is not an option, up to a shell operator. */
function firstArgument(command: string, match: RegExpExecArray): string | undefined {
  const rest = command.slice(match.index + match[0].length).trim();
  for (const word of rest.split(/\s+/)) {
    if (word === "" || /^[&|;><]/.test(word)) return undefined;
    if (!word.startsWith("-")) return word;
  }
  return undefined;
}

function pushTarget(output: string): string | undefined {
  for (const line of output.split("\n")) {
    const match = PUSH_LINE.exec(line);
    if (match) return match[1];
  }
  return undefined;
}

function pullRequest(command: string, output: string): PullRequestOperation | undefined {
  const action = PR_COMMAND.exec(command);
  if (!action) return undefined;
  const act = PR_ACTIONS[action[1] ?? ""];
  if (act === undefined) return undefined;
  const url = PR_URL.exec(output);
  if (url) return { number: Number(url[1]), url: url[0], action: act };
  const words = PR_WORDS.exec(output);
  return words ? { number: Number(words[1]), action: act } : undefined;
}

/** Every git and pull-request operation that the command `command` did, judged by its output. */
export function gitOperations(command: string, output: string): GitOperations {
  const ops: GitOperations = { commits: [], pushes: [], branchOps: [], pullRequests: [] };
  const cherryPick = CHERRY_PICK.test(command);
  if (cherryPick || COMMIT.test(command)) {
    const hash = COMMIT_LINE.exec(output);
    if (hash?.[1] !== undefined) {
      const kind: CommitKind = cherryPick ? "cherry-picked" : command.includes("--amend") ? "amended" : "committed";
      ops.commits.push({ sha: hash[1].slice(0, 7), kind });
    }
  }
  if (PUSH.test(command)) {
    const branch = pushTarget(output);
    if (branch !== undefined) ops.pushes.push({ branch });
  }
  const merge = MERGE.exec(command);
  if (merge && (output.includes("Fast-forward") || output.includes("Merge made by"))) {
    const ref = firstArgument(command, merge);
    if (ref !== undefined) ops.branchOps.push({ ref, action: "merged" });
  }
  const rebase = REBASE.exec(command);
  if (rebase && output.includes("Successfully rebased")) {
    const ref = firstArgument(command, rebase);
    if (ref !== undefined) ops.branchOps.push({ ref, action: "rebased" });
  }
  const pr = pullRequest(command, output);
  if (pr) ops.pullRequests.push(pr);
  return ops;
}

export function hasGitOperations(ops: GitOperations): boolean {
  return ops.commits.length + ops.pushes.length + ops.branchOps.length + ops.pullRequests.length > 0;
}
