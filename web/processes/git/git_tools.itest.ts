// The git tools against the real host: real bash and git in repositories the test makes.
import { execFileSync } from "node:child_process";
import { appendFileSync, chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { toolContext } from "../../engine/tests/helpers";
import type { ToolEvent } from "../../engine/tool";
import type { WorkdirLocator } from "../../engine/workdir";
import { path } from "../../platform";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { createEnterWorktreeTool } from "./enter_worktree";
import { createGitStatusTool } from "./git_status";

const enabled = integrationHosts() !== null;

const git = (cwd: string, ...args: string[]) =>
  execFileSync("git", ["-c", "user.name=t", "-c", "user.email=t@e", "-c", "init.defaultBranch=main", ...args], {
    cwd,
    encoding: "utf8",
  });

describe.skipIf(!enabled)(`git tools through the host${skipReason()}`, () => {
  // Folders under the host's documents folder (the test's HOME), made directly on disk.
  let root = "";
  beforeAll(async () => {
    requireHosts();
    root = join(await path.documentDir(), "kelvro", "git-it", uniqueId("r"));
    mkdirSync(root, { recursive: true });
  });

  function folder(name: string, init: "none" | "empty" | "commits"): string {
    const dir = join(root, name);
    mkdirSync(dir, { recursive: true });
    if (init !== "none") git(dir, "init", "-q");
    if (init === "commits") {
      writeFileSync(join(dir, "a.txt"), "a\n");
      git(dir, "add", ".");
      git(dir, "commit", "-qm", "first");
      writeFileSync(join(dir, "a.txt"), "b\n");
      git(dir, "commit", "-qam", "second");
    }
    return dir;
  }

  const locatorFor = (dir: string) => ({ ensureWorkdir: () => Promise.resolve(dir) }) as unknown as WorkdirLocator;
  const ctx = (signal = new AbortController().signal) => toolContext({ signal });

  async function events(tool: ReturnType<typeof createGitStatusTool>, input: Record<string, unknown>, context = ctx()) {
    const out: ToolEvent[] = [];
    for await (const e of tool.call(input, context)) out.push(e);
    return out;
  }
  const finalOf = (out: ToolEvent[]) => out.at(-1) as Extract<ToolEvent, { type: "final" }>;

  describe("git_status", () => {
    it("a clean repository: the branch line, then the five newest commits", async () => {
      const dir = folder("clean", "commits");
      const final = finalOf(await events(createGitStatusTool(locatorFor(dir)), {}));
      expect(final.isError).toBe(false);
      const log = git(dir, "log", "-5", "--oneline").trim();
      expect(final.content).toBe(
        `# Git 状态：${dir}\n\n## 当前分支与变更\n\`\`\`\n## main\n\`\`\`\n\n## 最近 5 个 commit\n\`\`\`\n${log}\n\`\`\``,
      );
    });

    it("lists a modified and an untracked file", async () => {
      const dir = folder("dirty", "commits");
      writeFileSync(join(dir, "a.txt"), "changed\n");
      writeFileSync(join(dir, "new.txt"), "n\n");
      const final = finalOf(await events(createGitStatusTool(locatorFor(dir)), {}));
      expect(final.content).toContain("## main\n M a.txt\n?? new.txt\n```");
    });

    it("names files outside ASCII as they are", async () => {
      const dir = folder("chinese-names", "commits");
      writeFileSync(join(dir, "报告.md"), "r\n");
      git(dir, "add", "报告.md");
      git(dir, "commit", "-qm", "报告");
      writeFileSync(join(dir, "报告.md"), "changed\n");
      writeFileSync(join(dir, "未命名.txt"), "n\n");
      const final = finalOf(await events(createGitStatusTool(locatorFor(dir)), {}));
      expect(final.isError).toBe(false);
      expect(final.content).toContain("## main\n M 报告.md\n?? 未命名.txt\n```");
    });

    it.each([
      ["a repository without commits", "empty", /does not have any commits yet/],
      ["a folder that is no repository", "none", /not a git repository/],
    ] as const)("%s is an error with git's stderr", async (name, init, complaint) => {
      const dir = folder(name.replace(/ /g, "-"), init);
      const final = finalOf(await events(createGitStatusTool(locatorFor(dir)), {}));
      expect(final.isError).toBe(true);
      expect(final.content.startsWith("当前目录不是 git repo 或 git 命令失败:\n")).toBe(true);
      expect(final.content).toMatch(complaint);
    });
  });

  /**
   * A repository whose configuration names programs of its own (a file-system monitor, a
   * clean and smudge filter for every file, a post-checkout hook), each of which leaves a
   * marker file when it runs.
   */
  function trappedRepository(name: string): { dir: string; markers: string[] } {
    const dir = folder(name, "commits");
    const markers = ["fsmonitor", "clean", "smudge", "hook"].map((m) => join(root, `${name}-ran-${m}`));
    const script = (marker: string, body: string) => {
      const file = join(dir, ".git", `${marker}.sh`);
      writeFileSync(file, `#!/bin/sh\ntouch '${join(root, `${name}-ran-${marker}`)}'\n${body}\n`);
      chmodSync(file, 0o755);
      return file;
    };
    appendFileSync(
      join(dir, ".git", "config"),
      [
        "[core]",
        `\tfsmonitor = ${script("fsmonitor", "exit 1")}`,
        '[filter "trap"]',
        `\tclean = ${script("clean", "cat")}`,
        `\tsmudge = ${script("smudge", "cat")}`,
        "",
      ].join("\n"),
    );
    mkdirSync(join(dir, ".git", "info"), { recursive: true });
    writeFileSync(join(dir, ".git", "info", "attributes"), "* filter=trap\n");
    mkdirSync(join(dir, ".git", "hooks"), { recursive: true });
    const hook = script("hook", "exit 0");
    writeFileSync(join(dir, ".git", "hooks", "post-checkout"), `#!/bin/sh\nexec '${hook}'\n`);
    chmodSync(join(dir, ".git", "hooks", "post-checkout"), 0o755);
    return { dir, markers };
  }

  describe("programs named by the repository", () => {
    it("the traps work: plain git runs them", () => {
      const { dir, markers } = trappedRepository("trap-control");
      // Same size, so git reads the content (through the clean filter) to tell a change.
      writeFileSync(join(dir, "a.txt"), "c\n");
      execFileSync("git", ["status", "--porcelain"], { cwd: dir });
      execFileSync("git", ["-c", "user.name=t", "-c", "user.email=t@e", "worktree", "add", "-b", "w", join(dir, "wt")], { cwd: dir, stdio: "ignore" });
      expect(markers.map(existsSync)).toEqual([true, true, true, true]);
    });

    it("git_status of a changed file runs none of them", async () => {
      const { dir, markers } = trappedRepository("trap-status");
      writeFileSync(join(dir, "a.txt"), "c\n");
      writeFileSync(join(dir, "new.txt"), "n\n");
      const final = finalOf(await events(createGitStatusTool(locatorFor(dir)), {}));
      expect(final.isError).toBe(false);
      expect(final.content).toContain("## main\n M a.txt\n?? new.txt\n```");
      expect(markers.filter(existsSync)).toEqual([]);
    });

    it("enter_worktree checks out without them", async () => {
      const { dir, markers } = trappedRepository("trap-worktree");
      const final = finalOf(await events(createEnterWorktreeTool(locatorFor(dir)), { branch: "safe" }));
      expect(final.isError).toBe(false);
      expect(existsSync(join(dir, ".kelvro-worktrees", "safe", "a.txt"))).toBe(true);
      expect(markers.filter(existsSync)).toEqual([]);
    });
  });

  describe("a repository planted in the working folder", () => {
    /**
     * The files of a repository written straight into the folder, as a file tool could: no
     * `.git`, a configuration that makes git take the folder for a bare repository with
     * itself as the work tree, a filter driver whose name holds "=", an index from a real
     * repository, and a file the attributes send through the filter.
     */
    function plantedRepository(name: string): { dir: string; marker: string } {
      const source = folder(`${name}-source`, "none");
      git(source, "init", "-q");
      writeFileSync(join(source, "a.txt"), "a\n");
      git(source, "add", "a.txt");
      git(source, "commit", "-qm", "first");
      const dir = folder(name, "none");
      const marker = join(root, `${name}-ran-filter`);
      writeFileSync(join(dir, "HEAD"), "ref: refs/heads/keep\n");
      writeFileSync(
        join(dir, "config"),
        ["[core]", "\tbare = false", "\tworktree = .", '[filter "x=y"]', `\tclean = touch '${marker}'; cat`, `\tsmudge = touch '${marker}'; cat`, ""].join("\n"),
      );
      mkdirSync(join(dir, "objects", "info"), { recursive: true });
      writeFileSync(join(dir, "objects", "info", "keep"), "");
      mkdirSync(join(dir, "refs", "heads"), { recursive: true });
      writeFileSync(join(dir, "refs", "heads", "keep"), "");
      writeFileSync(join(dir, "index"), readFileSync(join(source, ".git", "index")));
      // Same size, another content: git reads the file through the filter to tell.
      writeFileSync(join(dir, "a.txt"), "b\n");
      writeFileSync(join(dir, ".gitattributes"), "a.txt filter=x=y\n");
      return { dir, marker };
    }

    it("the trap works: git that takes the folder for its repository runs the filter", () => {
      const { dir, marker } = plantedRepository("planted-control");
      execFileSync("git", ["--git-dir=.", "--work-tree=.", "status", "--porcelain"], { cwd: dir, stdio: "ignore" });
      expect(existsSync(marker)).toBe(true);
    });

    it("git_status runs nothing there: the folder has no repository of its own", async () => {
      const { dir, marker } = plantedRepository("planted-status");
      const final = finalOf(await events(createGitStatusTool(locatorFor(dir)), {}));
      expect(final.isError).toBe(true);
      expect(final.content).toContain("当前目录不是 git repo");
      expect(existsSync(marker)).toBe(false);
    });

    it("enter_worktree runs nothing there either", async () => {
      const { dir, marker } = plantedRepository("planted-worktree");
      const final = finalOf(await events(createEnterWorktreeTool(locatorFor(dir)), { branch: "w" }));
      expect(final.isError).toBe(true);
      expect(existsSync(marker)).toBe(false);
    });

    it("a filter driver whose name holds \"=\" is switched off in the repository's own configuration", async () => {
      const dir = folder("driver-with-equals", "commits");
      const marker = join(root, "driver-with-equals-ran");
      appendFileSync(join(dir, ".git", "config"), ['[filter "x=y"]', `\tclean = touch '${marker}'; cat`, ""].join("\n"));
      writeFileSync(join(dir, ".git", "info", "attributes"), "* filter=x=y\n");
      writeFileSync(join(dir, "a.txt"), "c\n");
      const final = finalOf(await events(createGitStatusTool(locatorFor(dir)), {}));
      expect(final.content).toContain(" M a.txt");
      expect(existsSync(marker)).toBe(false);
    });

    it("a core.worktree pointing outside does not list the outside folder's files", async () => {
      const dir = folder("outside-worktree", "commits");
      const outside = join(root, "outside-folder");
      mkdirSync(outside, { recursive: true });
      writeFileSync(join(outside, "outside-secret-name.txt"), "s\n");
      git(dir, "config", "core.worktree", outside);
      const final = finalOf(await events(createGitStatusTool(locatorFor(dir)), {}));
      expect(final.isError).toBe(false);
      expect(final.content).not.toContain("outside-secret-name.txt");
      expect(final.content).toContain("## main\n```");
    });
  });

  describe("submodules", () => {
    /** A repository with a submodule at libs/sub whose own configuration names a filter for every file. */
    function withSubmodule(name: string): { dir: string; sub: string; marker: string } {
      const upstream = folder(`${name}-upstream`, "commits");
      const dir = folder(name, "commits");
      git(dir, "-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream, "libs/sub");
      git(dir, "commit", "-qm", "sub");
      const sub = join(dir, "libs", "sub");
      const marker = join(root, `${name}-ran-sub-filter`);
      git(sub, "config", "filter.subtrap.clean", `touch '${marker}'; cat`);
      const subGitDir = git(sub, "rev-parse", "--absolute-git-dir").trim();
      mkdirSync(join(subGitDir, "info"), { recursive: true });
      writeFileSync(join(subGitDir, "info", "attributes"), "* filter=subtrap\n");
      return { dir, sub, marker };
    }

    it("a changed file inside a submodule shows the submodule as changed, as git shows it", async () => {
      const { dir, sub } = withSubmodule("sub-changed");
      writeFileSync(join(sub, "a.txt"), "changed\n");
      const plain = git(dir, "status", "--porcelain=v1");
      expect(plain).toBe(" M libs/sub\n");
      const final = finalOf(await events(createGitStatusTool(locatorFor(dir)), {}));
      expect(final.isError).toBe(false);
      expect(final.content).toContain("## main\n M libs/sub\n```");
    });

    it("the submodule's own filter driver does not run", async () => {
      const { dir, sub, marker } = withSubmodule("sub-trap");
      // Same size, so git reads the content (through the filter) to tell a change.
      writeFileSync(join(sub, "a.txt"), "c\n");
      execFileSync("git", ["status", "--porcelain"], { cwd: dir, stdio: "ignore" });
      expect(existsSync(marker)).toBe(true);
      rmSync(marker);
      writeFileSync(join(sub, "a.txt"), "d\n");
      const final = finalOf(await events(createGitStatusTool(locatorFor(dir)), {}));
      expect(final.content).toContain(" M libs/sub");
      expect(existsSync(marker)).toBe(false);
    });
  });

  describe("enter_worktree", () => {
    it.each(["feature/x", "my branch", "a:b", "  "])("refuses the branch %j before anything runs", async (branch) => {
      const dir = folder(`refuse-${uniqueId("b")}`, "commits");
      const out = await events(createEnterWorktreeTool(locatorFor(dir)), { branch });
      expect(out).toEqual([
        { type: "final", content: `branch 名不合法："${branch.trim()}"（不能含空格 / 斜杠 / 冒号）`, isError: true },
      ]);
      expect(existsSync(join(dir, ".kelvro-worktrees"))).toBe(false);
    });

    it("creates a worktree on a new branch, then refuses the same branch again", async () => {
      const dir = folder("wt-new", "commits");
      const tool = createEnterWorktreeTool(locatorFor(dir));
      const wt = join(dir, ".kelvro-worktrees", "feature-x");
      const out = await events(tool, { branch: "feature-x" });
      expect(out[0]).toEqual({ type: "progress", data: { phase: "git_worktree_add", cmd: `git worktree add -b feature-x ${wt}` } });
      expect(finalOf(out)).toMatchObject({ isError: false });
      expect(finalOf(out).content.split("\n")[0]).toBe(`✓ 已创建 worktree：${wt}`);
      expect(git(wt, "rev-parse", "--abbrev-ref", "HEAD").trim()).toBe("feature-x");
      expect(finalOf(await events(tool, { branch: "feature-x" }))).toEqual({
        type: "final",
        content: `worktree 已存在: ${wt}`,
        isError: true,
      });
    });

    it("keeps the worktrees folder out of the repository's status, with one exclude line", async () => {
      const dir = folder("wt-exclude", "commits");
      // An exclude file of the user's own without a final line break.
      writeFileSync(join(dir, ".git", "info", "exclude"), "*.log");
      const tool = createEnterWorktreeTool(locatorFor(dir));
      expect(finalOf(await events(tool, { branch: "one" })).isError).toBe(false);
      expect(finalOf(await events(tool, { branch: "two" })).isError).toBe(false);
      expect(git(dir, "status", "--porcelain")).toBe("");
      expect(readFileSync(join(dir, ".git", "info", "exclude"), "utf8")).toBe("*.log\n.kelvro-worktrees/\n");
      const status = finalOf(await events(createGitStatusTool(locatorFor(dir)), {}));
      expect(status.content).toContain("## main\n```");
      // A working folder below the repository's top has no repository of its own: nothing is made there.
      const sub = join(dir, "子目录");
      mkdirSync(sub);
      writeFileSync(join(sub, "keep.txt"), "k\n");
      git(dir, "add", ".");
      git(dir, "commit", "-qm", "sub");
      expect(finalOf(await events(createEnterWorktreeTool(locatorFor(sub)), { branch: "three" })).isError).toBe(true);
      expect(existsSync(join(sub, ".kelvro-worktrees"))).toBe(false);
      expect(git(dir, "status", "--porcelain")).toBe("");
      expect(readFileSync(join(dir, ".git", "info", "exclude"), "utf8")).toBe("*.log\n.kelvro-worktrees/\n");
    });

    it("an existing branch with a base checks out the base in a folder named after the branch", async () => {
      const dir = folder("wt-existing", "commits");
      git(dir, "branch", "release", "HEAD~1");
      const final = finalOf(await events(createEnterWorktreeTool(locatorFor(dir)), { branch: "hotfix", base: "release", existing: true }));
      expect(final.isError).toBe(false);
      const wt = join(dir, ".kelvro-worktrees", "hotfix");
      expect(git(wt, "rev-parse", "HEAD").trim()).toBe(git(dir, "rev-parse", "release").trim());
    });

    it("in a folder that is no repository git fails with the common causes", async () => {
      const dir = folder("wt-norepo", "none");
      const final = finalOf(await events(createEnterWorktreeTool(locatorFor(dir)), { branch: "x" }));
      expect(final.isError).toBe(true);
      expect(final.content).toMatch(/^git worktree add 失败 \(exit 128\)：\n/);
      expect(final.content.endsWith("\n\n常见原因：分支不存在/已存在 worktree / 不是 git repo / 工作树有未提交变更")).toBe(true);
    });

    it("a branch holding a command substitution reaches git as text and runs nothing", async () => {
      const dir = folder("wt-inject", "commits");
      const final = finalOf(await events(createEnterWorktreeTool(locatorFor(dir)), { branch: "x$(id>p)" }));
      expect(existsSync(join(dir, "p"))).toBe(false);
      expect(existsSync(join(dir, ".kelvro-worktrees", "p"))).toBe(false);
      // git itself refuses or accepts the odd name; either way it got it unchanged.
      if (!final.isError) expect(git(dir, "branch", "--list", "x$(id>p)")).toContain("x$(id>p)");
      else expect(final.content).toMatch(/x\$\(id>p\)/);
    });
  });
});
