// `git_status`: the branch, changed files and five newest commits of the working folder.
import { z } from "zod";
import type { Tool } from "../../engine/tool";
import type { WorkdirLocator } from "../../engine/workdir";
import { filterDriversIn, hostGitRunner, runGit, type GitRunnerHost } from "./run_git";

export const GIT_STATUS_TIMEOUT_MS = 10_000;
const LOG_SEPARATOR = "---LOG---";
const FENCE = "```";

const DESCRIPTION = [
  'Reports Git status for the user\'s configured "development directory" (branch / modifications / recent commits).',
  "",
  'Only meaningful when the user has configured a dev directory and it is a git repo. Otherwise returns "no dev directory configured" or "not a git repo".',
  "",
  "Returns:",
  "- Current branch",
  "- Working tree state (modified / untracked / staged)",
  "- 5 most recent commits",
  "",
  "## When NOT to use",
  '- ❌ Running arbitrary git commands — use `bash` (e.g. `bash("git log --since=yesterday")`)',
  "- ❌ Commit / push — use `bash` (goes through permission approval)",
  "- ❌ User hasn't configured a dev directory — useless here, just tell the user",
].join("\n");

/**
 * The status with its branch line, the separator, then the log; each step only after the one
 * before succeeded. Git runs without any program the repository names (see `gitEnvironment`);
 * changed submodules show as git shows them.
 */
export function gitStatusLine(platform: string): string {
  const status = "git status --porcelain=v1 -b";
  const log = "git log -5 --oneline --no-show-signature";
  if (platform === "windows") {
    return (
      `${status}; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }; ` +
      `Write-Output '${LOG_SEPARATOR}'; ${log}; exit $LASTEXITCODE`
    );
  }
  return `${status} && echo '${LOG_SEPARATOR}' && ${log}`;
}

export function formatGitStatus(workdir: string, stdout: string): string {
  const at = stdout.indexOf(LOG_SEPARATOR);
  const status = at < 0 ? stdout : stdout.slice(0, at).trim();
  const log = at < 0 ? "" : stdout.slice(at + LOG_SEPARATOR.length).trim();
  const lines = [`# Git 状态：${workdir}`, "", "## 当前分支与变更", FENCE, status || "(working tree clean)", FENCE];
  if (log) lines.push("", "## 最近 5 个 commit", FENCE, log, FENCE);
  return lines.join("\n");
}

const GIT_STATUS_INPUT = z.strictObject({});

export function createGitStatusTool(locator: WorkdirLocator, host: GitRunnerHost = hostGitRunner): Tool {
  return {
    name: "git_status",
    description: DESCRIPTION,
    inputSchema: GIT_STATUS_INPUT,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 5000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions: () => Promise.resolve({ allowed: true }),
    async *call(_input, ctx) {
      const workdir = await locator.ensureWorkdir(ctx.conversationId);
      const drivers = await filterDriversIn(workdir, ctx.signal, GIT_STATUS_TIMEOUT_MS, host);
      const run = await runGit(gitStatusLine, workdir, drivers, ctx.signal, GIT_STATUS_TIMEOUT_MS, host);
      if (!run.ok) {
        yield { type: "final", content: "git 调用失败:" + (run.error ?? ""), isError: true };
        return;
      }
      if (run.exitCode !== 0) {
        yield {
          type: "final",
          content: "当前目录不是 git repo 或 git 命令失败:\n" + (run.stderr || "(无 stderr)"),
          isError: true,
        };
        return;
      }
      yield { type: "final", content: formatGitStatus(workdir, run.stdout), isError: false };
    },
  };
}
