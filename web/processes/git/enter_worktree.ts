// `enter_worktree`: a second checkout of the repository under `.kelvro-worktrees/<branch>`
// of the working folder, created after the user approves. Worktrees are never removed here.
import { quote } from "shell-quote";
import { z } from "zod";
import type { Tool } from "../../engine/tool";
import type { WorkdirLocator } from "../../engine/workdir";
import { fs, path } from "../../platform";
import { filterDriversIn, hostGitRunner, runGit, type GitRunnerHost } from "./run_git";

export const WORKTREES_DIR = ".kelvro-worktrees";
export const WORKTREE_TIMEOUT_MS = 30_000;

const DESCRIPTION = [
  "Use this tool ONLY when the user explicitly asks to work in an isolated worktree. Creates a git worktree under the conversation working directory and returns its absolute path; subsequent commands need to `cd` there or spawn a sub-agent pinned to it.",
  "",
  "Requirements:",
  '- The conversation working directory must be a git repo (`bash("git init")` first if not).',
  "- The worktree is created at `<convWorkdir>/.kelvro-worktrees/<branch>/`.",
  "",
  "Fields:",
  "- `branch` (required): new branch name (no `/`, `:`, or other illegal chars)",
  "- `base` (optional): base branch / commit. Defaults to current HEAD",
  "- `existing` (optional): `true` = checkout an existing branch (don't create new); default `false`",
  "",
  'Returns the worktree\'s absolute path. Use it with `bash("cd <path> && ...")` or pin `agent` calls to that cwd.',
  "",
  "## When NOT to use",
  '- ❌ User asked to create a branch / switch branches — use `bash("git checkout -b xxx")` in the main directory, not a worktree',
  '- ❌ User asked to fix a bug or work on a feature without saying "worktree" — use normal git workflow',
  '- ❌ Working directory is not a git repo — `bash("git init")` first',
].join("\n");

/**
 * The arguments as one shell line, each reaching the program unchanged: anything but plain
 * characters is quoted or escaped for a POSIX shell, so "$", backticks and backslashes in a
 * branch name stay text.
 */
export function quoteShellArgs(args: readonly string[]): string {
  return quote([...args]);
}

/** What git is asked to do: a new branch (optionally from a base) or a checkout of an existing one. */
export function worktreeArgs(branch: string, worktreePath: string, base: string | undefined, existing: boolean): string[] {
  const args = ["worktree", "add"];
  if (!existing) args.push("-b", branch);
  args.push(worktreePath);
  if (base) args.push(base);
  else if (existing) args.push(branch);
  return args;
}

/** The line of the repository's exclude file that keeps the worktrees out of `git status`. */
export const WORKTREES_EXCLUDE = `${WORKTREES_DIR}/`;

/**
 * Adds `WORKTREES_EXCLUDE` to the repository's own exclude file (`info/exclude` of its
 * common git folder, which no commit carries) unless it is there already, after a line
 * break when the file does not end in one.
 */
export function excludeWorktreesLine(platform: string): string {
  const where = `git rev-parse --path-format=absolute --git-path info/exclude`;
  const line = WORKTREES_EXCLUDE;
  if (platform === "windows") {
    return [
      "[Console]::OutputEncoding = [Text.Encoding]::UTF8",
      `$f = ${where}`,
      "if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }",
      "[IO.Directory]::CreateDirectory((Split-Path -Parent $f)) | Out-Null",
      "$t = ''",
      "if (Test-Path -LiteralPath $f) { $t = [IO.File]::ReadAllText($f) }",
      `if (-not (($t -split "\`r?\`n") -contains '${line}')) { $p = ''; if ($t.Length -gt 0 -and -not $t.EndsWith("\`n")) { $p = "\`n" }; [IO.File]::AppendAllText($f, $p + '${line}' + "\`n") }`,
    ].join("; ");
  }
  return (
    `f=$(${where}) && mkdir -p -- "$(dirname -- "$f")" && ` +
    `{ grep -qxF -- '${line}' "$f" 2>/dev/null || { if [ -s "$f" ] && [ -n "$(tail -c 1 -- "$f")" ]; then echo >> "$f"; fi; printf '%s\\n' '${line}' >> "$f"; }; }`
  );
}

export interface WorktreeFiles {
  exists(p: string): Promise<boolean>;
  join(...parts: string[]): Promise<string>;
}

const hostFiles: WorktreeFiles = { exists: (p) => fs.exists(p), join: (...parts) => path.join(...parts) };

const ENTER_WORKTREE_INPUT = z.strictObject({
  branch: z.string().min(1).describe("分支名（不要含 / : 等非法字符）"),
  base: z.string().optional().describe("可选：基础分支或 commit hash"),
  existing: z.boolean().optional().describe("true=从已存在的分支 checkout（不创建新分支）"),
});

export function createEnterWorktreeTool(
  locator: WorkdirLocator,
  host: GitRunnerHost = hostGitRunner,
  files: WorktreeFiles = hostFiles,
): Tool {
  return {
    name: "enter_worktree",
    description: DESCRIPTION,
    inputSchema: ENTER_WORKTREE_INPUT,
    isConcurrencySafe: false,
    isDestructive: true,
    maxResultChars: 1500,
    requiresApproval: () => Promise.resolve(true),
    checkPermissions: () => Promise.resolve({ allowed: true }),
    async *call(input, ctx) {
      const branch = typeof input.branch === "string" ? input.branch.trim() : "";
      const base = typeof input.base === "string" && input.base.trim() !== "" ? input.base.trim() : undefined;
      const existing = input.existing === true;
      if (branch === "" || /[\s/:]/.test(branch)) {
        yield { type: "final", content: `branch 名不合法："${branch}"（不能含空格 / 斜杠 / 冒号）`, isError: true };
        return;
      }
      const workdir = await locator.ensureWorkdir(ctx.conversationId);
      const worktreePath = await files.join(workdir, WORKTREES_DIR, branch);
      if (await files.exists(worktreePath)) {
        yield { type: "final", content: `worktree 已存在: ${worktreePath}`, isError: true };
        return;
      }
      const cmd = "git " + quoteShellArgs(worktreeArgs(branch, worktreePath, base, existing));
      yield { type: "progress", data: { phase: "git_worktree_add", cmd } };
      // The checkout runs without the repository's hooks and filter programs.
      const drivers = await filterDriversIn(workdir, ctx.signal, WORKTREE_TIMEOUT_MS, host);
      const args = quoteShellArgs(worktreeArgs(branch, worktreePath, base, existing));
      const run = await runGit(() => `git ${args}`, workdir, drivers, ctx.signal, WORKTREE_TIMEOUT_MS, host);
      if (!run.ok) {
        yield { type: "final", content: "git 调用失败：" + (run.error ?? ""), isError: true };
        return;
      }
      if (run.exitCode !== 0) {
        const output = run.stderr || run.stdout || "(无输出)";
        yield {
          type: "final",
          content:
            `git worktree add 失败 (exit ${run.exitCode ?? "null"})：\n${output}\n\n` +
            "常见原因：分支不存在/已存在 worktree / 不是 git repo / 工作树有未提交变更",
          isError: true,
        };
        return;
      }
      // The worktrees are no change of the user's repository: keep them out of its status.
      const excluded = await runGit(excludeWorktreesLine, workdir, [], ctx.signal, WORKTREE_TIMEOUT_MS, host);
      if (!excluded.ok || excluded.exitCode !== 0) {
        console.warn("[enter_worktree] exclude 写入失败:", excluded.error ?? excluded.stderr);
      }
      yield {
        type: "final",
        content: [
          `✓ 已创建 worktree：${worktreePath}`,
          "",
          `要在 worktree 里跑命令：\`bash("cd ${worktreePath} && ...")\` 或 \`agent_task\` 显式指定 cwd。`,
          "worktree 文件保留，用户决定 git merge / 删除（`bash(\"git worktree remove <path>\")`）。",
        ].join("\n"),
        isError: false,
      };
    },
  };
}
