import { describe, expect, it } from "vitest";
import { parse } from "shell-quote";
import { excludeWorktreesLine, quoteShellArgs, worktreeArgs } from "./enter_worktree";
import { formatGitStatus, gitStatusLine } from "./git_status";
import { gitEnvironment, runShellLine, type GitRunnerHost } from "./run_git";

describe("quoteShellArgs", () => {
  it.each(["plain-1.2_x", "", "my branch", 'a"b', "it's", "x$(id>p)", "tick`id`", "back\\slash", "/tmp/a b/.kelvro-worktrees/x"])(
    "%j reaches the program unchanged",
    (arg) => {
      const line = quoteShellArgs(["git", arg]);
      expect(parse(line)).toEqual(["git", arg]);
    },
  );

  it("leaves plain arguments as they are", () => {
    expect(quoteShellArgs(["worktree", "add", "-b", "feature-x", "/w/.kelvro-worktrees/feature-x"])).toBe(
      "worktree add -b feature-x /w/.kelvro-worktrees/feature-x",
    );
  });
});

describe("worktree arguments", () => {
  it.each<[string, string | undefined, boolean, string[]]>([
    ["feature-x", undefined, false, ["worktree", "add", "-b", "feature-x", "/p"]],
    ["feature-x", "main", false, ["worktree", "add", "-b", "feature-x", "/p", "main"]],
    ["dev", undefined, true, ["worktree", "add", "/p", "dev"]],
    ["dev", "release", true, ["worktree", "add", "/p", "release"]],
  ])("%s base %s existing %s", (branch, base, existing, args) => {
    expect(worktreeArgs(branch, "/p", base, existing)).toEqual(args);
  });
});

describe("the exclude line of the worktrees", () => {
  it.each(["linux", "windows"])("on %s asks git where the exclude file is and stays one line", (platform) => {
    const line = excludeWorktreesLine(platform);
    expect(line).toContain("git rev-parse --path-format=absolute --git-path info/exclude");
    expect(line).toContain("'.kelvro-worktrees/'");
    expect(line).not.toMatch(/[\r\n]/);
  });
});

describe("git_status", () => {
  it("chains the three steps for the platform's shell, showing submodules as git does", () => {
    expect(gitStatusLine("linux")).toBe("git status --porcelain=v1 -b && echo '---LOG---' && git log -5 --oneline --no-show-signature");
    expect(gitStatusLine("windows")).toContain("if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }");
  });

  // What the fixed settings keep git from doing is the business of the tests over real git.
  it("runs git on the working folder's own repository with each filter driver's commands switched off", () => {
    const env = gitEnvironment("linux", "/w/", ["lfs", "x=y"]);
    expect(env.GIT_DIR).toBe("/w/.git");
    expect(env.GIT_WORK_TREE).toBe("/w");
    const settings = Array.from({ length: Number(env.GIT_CONFIG_COUNT) }, (_, i) => [env[`GIT_CONFIG_KEY_${i}`], env[`GIT_CONFIG_VALUE_${i}`]]);
    expect(settings.every(([key, value]) => typeof key === "string" && typeof value === "string")).toBe(true);
    expect(settings.filter(([key]) => key!.startsWith("filter."))).toEqual([
      ["filter.lfs.clean", ""],
      ["filter.lfs.smudge", ""],
      ["filter.lfs.process", ""],
      ["filter.lfs.required", "false"],
      // A driver name with "=" stays whole: key and value reach git apart.
      ["filter.x=y.clean", ""],
      ["filter.x=y.smudge", ""],
      ["filter.x=y.process", ""],
      ["filter.x=y.required", "false"],
    ]);
    const withoutDrivers = Object.entries(gitEnvironment("linux", "/w", []));
    expect(withoutDrivers.filter(([key, value]) => key.startsWith("GIT_CONFIG_KEY_") && value.startsWith("filter."))).toEqual([]);
    expect(gitEnvironment("windows", "C:\\w", []).GIT_DIR).toBe("C:\\w\\.git");
  });

  it.each([
    [
      "status and log",
      "## main\n M a.txt\n---LOG---\nabc123 first",
      "# Git 状态：/w\n\n## 当前分支与变更\n```\n## main\n M a.txt\n```\n\n## 最近 5 个 commit\n```\nabc123 first\n```",
    ],
    ["no separator", " M x", "# Git 状态：/w\n\n## 当前分支与变更\n```\n M x\n```"],
    ["nothing", "", "# Git 状态：/w\n\n## 当前分支与变更\n```\n(working tree clean)\n```"],
  ])("formats %s", (_name, stdout, text) => {
    expect(formatGitStatus("/w", stdout)).toBe(text);
  });
});

describe("the git runner", () => {
  function fakeHost(lines: Array<["stdout" | "stderr", string]>, exitOnCancelOnly = false) {
    const sent: string[] = [];
    let emit: ((e: import("../../platform/shell").ShellEvent) => void) | null = null;
    const exit = { type: "exit" as const, code: 0, timeout: false, cancelled: false, totalLines: 0, totalBytes: 0 };
    const host: GitRunnerHost = {
      platform: () => Promise.reject(new Error("no os")),
      exec(options, onEvent) {
        sent.push(`exec ${options.program} ${options.args.join(" ")} ${options.timeoutMs}`);
        emit = onEvent;
        setTimeout(() => {
          for (const [type, line] of lines) onEvent({ type, line });
          if (!exitOnCancelOnly) onEvent(exit);
          onEvent({ type: "stdout", line: "after exit" });
        }, 0);
        return Promise.resolve({ id: 3 });
      },
      cancel(id) {
        sent.push(`cancel ${id}`);
        setTimeout(() => emit?.({ ...exit, code: null, cancelled: true }), 0);
        return Promise.resolve();
      },
      cleanup(id) {
        sent.push(`cleanup ${id}`);
        return Promise.reject(new Error("ignored"));
      },
    };
    return { host, sent };
  }

  it("keeps non-empty lines until the exit, on bash when the platform is unknown", async () => {
    const { host, sent } = fakeHost([
      ["stdout", "a"],
      ["stdout", ""],
      ["stderr", "e"],
      ["stderr", ""],
      ["stdout", "b"],
    ]);
    const run = await runShellLine(() => "git x", "/w", new AbortController().signal, 10000, host);
    expect(run).toEqual({ ok: true, exitCode: 0, stdout: "a\nb", stderr: "e" });
    expect(sent).toEqual(["exec bash -c git x 10000", "cleanup 3"]);
  });

  it("an already aborted signal cancels at once", async () => {
    const { host, sent } = fakeHost([], true);
    const controller = new AbortController();
    controller.abort();
    const run = await runShellLine(() => "git x", "/w", controller.signal, 10000, host);
    expect(run.exitCode).toBeNull();
    expect(sent).toEqual(["exec bash -c git x 10000", "cancel 3", "cleanup 3"]);
  });

  it("a command that cannot start gives the failure's message", async () => {
    const { host } = fakeHost([]);
    const run = await runShellLine(() => "git x", "/w", new AbortController().signal, 10000, {
      ...host,
      exec: () => Promise.reject("spawn 失败(bash): gone"),
    });
    expect(run).toEqual({ ok: false, exitCode: null, stdout: "", stderr: "", error: "spawn 失败(bash): gone" });
  });
});
