import { beforeEach, describe, expect, it, vi } from "vitest";
import { registerMcpToolHint } from "../../processes/mcp";
import { ThinkingBlock, ToolCallBlock, NoticeBlock, TextBlock, ErrorBlock, type Block } from "../blocks";
import { gitOperations } from "./git_ops";
import { addCallToSummary, emptyToolGroupSummary, summaryLine } from "./group_summary";
import { groupToolCalls } from "./grouping";
import { argumentSummary, cutText, progressLine, toolDisplayName } from "./text_cut";
import { toolCallHint, toolCallKind, type ToolCallKind } from "./tool_kind";

registerMcpToolHint("mcp__docs__search", "docs", true);
registerMcpToolHint("mcp__docs__write_page", "docs", false);
registerMcpToolHint("mcp__wiki__lookup", "wiki", undefined);

function call(name: string, args: unknown, result?: string, isError = false, id = `t${Math.random()}`): ToolCallBlock {
  const block = new ToolCallBlock(id, name);
  block.appendArguments(typeof args === "string" ? args : JSON.stringify(args));
  block.markInputComplete();
  block.markExecutionStarted();
  if (result !== undefined) block.markResult(result, isError);
  return block;
}

const platform = vi.hoisted(() => ({ name: "Linux" }));
vi.mock("../platform_info", () => ({
  peekPlatformInfo: () => ({ platform: platform.name, shell: "", appVersion: "" }),
}));

beforeEach(() => {
  platform.name = "Linux";
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

const bash = (command: string) => JSON.stringify({ command });

describe("toolCallKind", () => {
  const R: ToolCallKind = { isRead: true };
  const S: ToolCallKind = { isSearch: true };
  const L: ToolCallKind = { isList: true };
  const B: ToolCallKind = { isBash: true };
  it.each<[string, string, ToolCallKind | undefined]>([
    ["read_file", "not json", R],
    ["task_output", "{}", R],
    ["web_search", "", S],
    ["tool_search", "{}", S],
    ["task_list", "{}", L],
    ["write_file", '{"path":"a"}', undefined],
    ["bash", "not json", undefined],
    ["bash", "[1,2]", B],
    ["bash", '{"command":""}', B],
    ["bash", bash("ls -la"), L],
    ["bash", bash("Get-ChildItem C:\\"), L],
    ["bash", bash("sudo  grep -r x ."), S],
    ["bash", bash("cat a.txt | grep x"), R],
    ["bash", bash("rm -rf build; ls"), B],
    ["bash", bash("echo hi && rm x"), B],
    ["bash", bash("echo 你好 > hello.txt && ls -la"), B],
    ["bash", bash("ls -la >> listing.txt"), B],
    ["bash", bash("cat <<'EOF' > notes.md\n# x\nEOF"), B],
    ["bash", bash("echo $(rm x)"), B],
    ["bash", bash("ls -la 2>&1 | head"), L],
    ["bash", bash("grep -r x . 2>/dev/null"), S],
    ["bash", bash("cat a.txt\nwc -l b.txt"), R],
    ["bash", bash("npm test"), B],
    ["bash", bash("git status"), R],
    ["bash", bash("sudo git --no-pager log -3"), R],
    ["bash", bash("git -C repo status"), R],
    ["bash", bash("git -c core.pager=x -C repo push"), B],
    ["bash", bash("setsid -w cat a.txt"), R],
    ["bash", bash("ls > list.txt"), B],
    ["bash", bash("git commit -m x"), B],
    ["bash", bash("git stash | cat"), R],
    ["lsp", '{"action":"hover"}', R],
    ["lsp", '{"action":"languages"}', R],
    ["lsp", '{"action":"rename"}', undefined],
    ["notebook_edit", '{"action":"read"}', R],
    ["notebook_edit", '{"action":"list"}', L],
    ["notebook_edit", '{"action":"edit_cell"}', undefined],
    ["mcp__docs__search", "not json", { mcpServer: "docs" }],
    ["mcp__docs__write_page", "{}", undefined],
    ["mcp__wiki__lookup", "{}", undefined],
    ["mcp__unknown__tool", "{}", undefined],
  ])("%s %s", (name, args, kind) => {
    expect(toolCallKind(name, args)).toEqual(kind);
  });
});

describe("git operations", () => {
  it.each<[string, string, object]>([
    ["git commit -m x", "[main 1a2b3c4d] x\n 1 file changed", { commits: [{ sha: "1a2b3c4", kind: "committed" }] }],
    ["git commit --amend --no-edit", "[dev 89abcdef0] y", { commits: [{ sha: "89abcde", kind: "amended" }] }],
    ["git cherry-pick 1234", "[feature/x-1.2 fedcba98] z", { commits: [{ sha: "fedcba9", kind: "cherry-picked" }] }],
    ["git -c user.name=a commit -m init", "[main (root-commit) 0011223] init", { commits: [{ sha: "0011223", kind: "committed" }] }],
    ["git status", "[main 1a2b3c4d] x", {}],
    ["git commit -m x", "nothing to commit", {}],
    ["git -C repo push", "To github.com:a/b.git\n   abc..def  main -> main", { pushes: [{ branch: "main" }] }],
    ["git push -u origin dev", " * [new branch]      dev -> dev", { pushes: [{ branch: "dev" }] }],
    ["git push --force", " + abc...def main -> release (forced update)", { pushes: [{ branch: "release" }] }],
    ["git push", "Everything up-to-date", {}],
    ["git merge --no-ff feature && ls", "Merge made by the 'ort' strategy.", { branchOps: [{ ref: "feature", action: "merged" }] }],
    ["git merge dev", "Updating a..b\nFast-forward", { branchOps: [{ ref: "dev", action: "merged" }] }],
    ["git merge-base a b", "Fast-forward", {}],
    ["git merge dev", "CONFLICT (content)", {}],
    ["git rebase -i origin/main", "Successfully rebased and updated refs/heads/x.", { branchOps: [{ ref: "origin/main", action: "rebased" }] }],
    ["git rebase", "Successfully rebased", {}],
    [
      "gh pr create --fill",
      "Creating pull request\nhttps://github.com/acme/app/pull/42\n",
      { pullRequests: [{ number: 42, url: "https://github.com/acme/app/pull/42", action: "created" }] },
    ],
    ["gh pr merge 7 --squash", "✓ Squashed and merged pull request acme/app#7 (Fix)", { pullRequests: [{ number: 7, action: "merged" }] }],
    ["gh pr comment 9 -b hi", "commented on Pull request #9", { pullRequests: [{ number: 9, action: "commented" }] }],
    ["gh pr ready", "marked as ready", {}],
    ["gh pr view 3", "https://github.com/acme/app/pull/3", {}],
  ])("%s", (command, output, expected) => {
    expect(gitOperations(command, output)).toEqual({ commits: [], pushes: [], branchOps: [], pullRequests: [], ...expected });
  });
});

function summarize(calls: ToolCallBlock[]) {
  const summary = emptyToolGroupSummary();
  for (const c of calls) {
    const kind = toolCallKind(c.name, c.arguments_);
    if (kind) addCallToSummary(summary, c, kind);
  }
  return summary;
}

describe("summary line", () => {
  it.each<[string, ToolCallBlock[], string]>([
    ["a search and a read", [call("grep_files", { pattern: "x" }, "ok"), call("read_file", { path: "a.ts" }, "ok")], "Searched for 1 pattern, read 1 file"],
    [
      "while a call runs",
      [call("grep_files", { pattern: "x" }, "ok"), call("read_file", { path: "a.ts" })],
      "Searching for 1 pattern, reading 1 file…",
    ],
    ["a commit instead of a bash command", [call("bash", { command: "git commit -m x" }, "[main 1a2b3c4d] x")], "Committed 1a2b3c4"],
    [
      "commits by kind, pushes, merges, pull requests",
      [
        call("bash", { command: "git commit -m a" }, "[main 1111111a] a"),
        call("bash", { command: "git commit --amend" }, "[main 2222222b] a"),
        call("bash", { command: "git commit -m c" }, "[main 3333333c] c"),
        call("bash", { command: "git push" }, "  a..b  main -> main"),
        call("bash", { command: "git push origin main" }, "  b..c  main -> main"),
        call("bash", { command: "git rebase main" }, "Successfully rebased"),
        call("bash", { command: "gh pr ready 5" }, "Pull request #5 is marked as ready"),
        call("bash", { command: "npm test" }, "ok"),
      ],
      "Committed 1111111, 3333333, amended commit 2222222, pushed to main, rebased onto main, marked ready PR #5, ran 1 bash command",
    ],
    [
      "reads of files and other reads, listings",
      [
        call("read_file", { path: "a" }, "x"),
        call("read_file", { path: "a" }, "x"),
        call("git_status", {}, "x"),
        call("list_files", {}, "x"),
        call("bash", { command: "ls" }, "x"),
      ],
      "Read 2 files, listed 2 directories",
    ],
    ["other reads only", [call("web_fetch", { url: "u" }, "x")], "Read 1 item"],
    [
      "several MCP queries",
      [call("mcp__docs__search", { q: "a" }, "x"), call("mcp__docs__search", { q: "b" }, "x"), call("mcp__docs__search", { q: "c" }, "x")],
      "Queried docs 3 times",
    ],
    ["bash commands running", [call("bash", { command: "make" }, "ok"), call("bash", { command: "make test" })], "Running 2 bash commands…"],
    ["a shell call without a command", [call("bash", "{}")], "Running 1 bash command…"],
    ["a command the user denied", [call("bash", { command: "npm test" }, "用户拒绝执行:用户未授权(或已取消)", true)], "Denied 1 bash command"],
    ["a command the checks refused", [call("bash", { command: "rm -rf /" }, "权限被拒:拒绝执行：递归删除 /", true)], "Denied 1 bash command"],
    [
      "a command that ran and one that was denied",
      [call("bash", { command: "make" }, "[exit 0]"), call("bash", { command: "make install" }, "用户拒绝执行:已拒绝", true)],
      "Ran 1 bash command, denied 1 bash command",
    ],
    ["a read held back by plan mode", [call("read_file", { path: "a" }, "当前处于规划模式（plan）：写入 / 破坏性工具被拦截。", true)], "Denied 1 call"],
    ["a command that failed is no refusal", [call("bash", { command: "make" }, "[exit 2]", true)], "Ran 1 bash command"],
    ["a write and a listing in one command", [call("bash", { command: "echo 你好 > hello.txt && ls -la" }, "[exit 0]")], "Ran 1 bash command"],
  ])("%s", (_title, calls, line) => {
    expect(summaryLine(summarize(calls))).toBe(line);
  });

  it("falls back to Working… and Tool calls with no phrase", () => {
    const running = emptyToolGroupSummary();
    running.anyRunning = true;
    expect(summaryLine(running)).toBe("Working…");
    expect(summaryLine(emptyToolGroupSummary())).toBe("Tool calls");
  });

  it("MCP calls without a known server name read MCP", () => {
    const summary = emptyToolGroupSummary();
    summary.mcpCalls = 1;
    expect(summaryLine(summary)).toBe("Queried MCP");
  });

  it("keeps the latest hint and the running and error flags", () => {
    const summary = summarize([call("read_file", { path: "a.ts" }, "boom", true), call("git_status", {}), call("get_current_time", {}, "x")]);
    expect(summary).toMatchObject({ latestHint: "git status", anyRunning: true, anyError: true });
  });
});

describe("hints", () => {
  const long = "x".repeat(70);
  it.each<[string, unknown, string]>([
    ["read_file", { path: "src/a.ts" }, "src/a.ts"],
    ["find_files", { glob: "**/*.md" }, "**/*.md"],
    ["find_files", { pattern: "*.ts", glob: "g" }, "*.ts"],
    ["grep_files", { pattern: "TODO" }, '"TODO"'],
    ["grep_files", {}, ""],
    ["list_files", {}, "."],
    ["git_status", {}, "git status"],
    ["get_current_time", {}, ""],
    ["library_search", { query: "报告" }, '"报告"'],
    ["library_list", { space_id: "sp1" }, "sp1"],
    ["analyze_image", { absPath: "/a.png" }, "/a.png"],
    ["read_tool_result", { filepath: "/d/kelvro/tool-results/c/call_1.txt", offset: 4000 }, "/d/kelvro/tool-results/c/call_1.txt"],
    ["task_get", { taskId: "task_1_ab12" }, "task_1_ab12"],
    ["read_async_task", { task_id: "asyncagent_1_ab12" }, "asyncagent_1_ab12"],
    ["task_list", {}, "tasks"],
    ["bash", { command: "\n  npm run build  \nnpm test" }, "npm run build"],
    ["bash", { command: long }, `${"x".repeat(59)}…`],
    ["lsp", { action: "hover", file_path: "a.ts", path: "b" }, "hover a.ts"],
    ["lsp", { action: "languages" }, "languages"],
    ["notebook_edit", { action: "read", path: "n.ipynb" }, "read n.ipynb"],
    ["mcp__docs__search", { limit: 3, q: long }, `${"x".repeat(59)}…`],
    ["write_file", { path: "a" }, ""],
    ["read_file", "not json", ""],
    ["git_status", "[]", ""],
  ])("%s %j", (name, args, hint) => {
    expect(toolCallHint(name, typeof args === "string" ? args : JSON.stringify(args))).toBe(hint);
  });
});

describe("argument summary and the cutting rule", () => {
  it.each<[string, number, string]>([
    ["  short  ", 10, "short"],
    ["abcdefghij", 10, "abcdefghij"],
    ["abcdefghijk", 10, "abcdefghi…"],
  ])("cutText(%j, %d)", (text, limit, out) => {
    expect(cutText(text, limit)).toBe(out);
  });

  it.each<[string, string]>([
    ["", ""],
    ["not json", ""],
    ["[1]", ""],
    ['"text"', ""],
    ['{"path":"a.ts","code":"\\n\\n  print(1)\\nprint(2)"}', "print(1)"],
    ['{"n":3,"path":"src/a.ts"}', "src/a.ts"],
    [`{"path":"${"p".repeat(60)}"}`, `${"p".repeat(49)}…`],
    ['{"paths":["a.ts","b.ts","c.ts"]}', "a.ts (+2)"],
    ['{"paths":["a.ts"]}', "a.ts"],
    ['{"paths":[1,2],"limit":5}', "paths=[1,2]"],
    ['{"empty":null,"limit":5,"on":true}', "limit=5"],
    ['{"on":false}', "on=false"],
    ['{"options":{"a":1,"b":[2]}}', 'options={"a":1,"b":[2]}'],
    [`{"rows":[{"a":"${"v".repeat(60)}"}]}`, `rows=[{"a":"${"v".repeat(37)}…`],
    ['{"x":null}', ""],
    ["{}", ""],
  ])("%s", (args, out) => {
    expect(argumentSummary(args)).toBe(out);
  });

  it("display names drop the prefixes and join MCP parts with a dot", () => {
    expect([toolDisplayName("py__excel_write"), toolDisplayName("mcp__my_srv__do__it"), toolDisplayName("bash")]).toEqual([
      "excel_write",
      "my_srv·do·it",
      "bash",
    ]);
    platform.name = "Windows";
    expect(toolDisplayName("bash")).toBe("bash (PowerShell)");
  });

  it("the progress line is the last non-empty line of a running call, cut from the front", () => {
    const running = call("bash", { command: "make" });
    running.consumeProgress({ phase: "stdout", text: `step 1\n  ${"y".repeat(60)}z  \n\n` });
    expect(progressLine(running)).toBe(`…${"y".repeat(48)}z`);
    running.markResult("done", false);
    expect(progressLine(running)).toBe("");
  });
});

describe("groupToolCalls", () => {
  const kinds = (blocks: Block[]) =>
    groupToolCalls(
      blocks,
      blocks.map((_, i) => i),
    ).map((item) => (item.type === "group" ? `group(${item.positions.join(",")})` : `${blocks[item.position]?.kind}@${item.position}`));

  it("folds read_file, thinking, grep_files, text into one group, then the thinking, then the text", () => {
    const blocks: Block[] = [
      call("read_file", { path: "a.ts" }, "x"),
      new ThinkingBlock(),
      call("grep_files", { pattern: "p" }, "x"),
      new TextBlock(),
    ];
    const items = groupToolCalls(blocks, [0, 1, 2, 3]);
    expect(kinds(blocks)).toEqual(["group(0,2)", "thinking@1", "text@3"]);
    const group = items[0];
    expect(group?.type === "group" && summaryLine(group.summary)).toBe("Searched for 1 pattern, read 1 file");
  });

  it("a single read_file is a group; calls without a kind, errors and texts stand alone", () => {
    expect(kinds([call("read_file", { path: "a" })])).toEqual(["group(0)"]);
    const blocks: Block[] = [
      new NoticeBlock("n"),
      call("read_file", { path: "a" }, "x"),
      call("write_file", { path: "a" }, "x"),
      call("list_files", {}, "x"),
      new NoticeBlock("held"),
      new ErrorBlock("e", "boom"),
      call("mcp__docs__write_page", {}, "x"),
      call("mcp__docs__search", {}, "x"),
    ];
    expect(kinds(blocks)).toEqual([
      "notice@0",
      "group(1)",
      "tool_call@2",
      "group(3)",
      "notice@4",
      "error@5",
      "tool_call@6",
      "group(7)",
    ]);
  });

  it("reads only the given positions and skips positions without a block", () => {
    const blocks: Block[] = [new TextBlock(), call("read_file", { path: "a" }), call("read_file", { path: "b" })];
    expect(groupToolCalls(blocks, [1, 2, 9]).map((item) => item.type)).toEqual(["group"]);
  });
});
