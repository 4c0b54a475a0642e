import { describe, expect, it } from "vitest";
import { assignmentOf, commandWords, HOME_MARK, readShell } from "../shell";

const firstWord = (text: string) => readShell(text).parts[0]!.words[0]!;
const runs = (text: string) => readShell(text).parts.map((p) => (p.command ? commandWords(p.command).join(" ") : String(p.command)));

describe("the words of a command", () => {
  it("keeps the raw text, the value and how each piece was quoted", () => {
    const word = firstWord(`a"b c"'d'\\e$'f'`);
    expect(word.raw).toBe(`a"b c"'d'\\e$'f'`);
    expect(word.value).toBe("ab cde$'f'");
    expect(word.segments).toEqual([
      { text: "a", quoting: "none" },
      { text: "b c", quoting: "double" },
      { text: "d", quoting: "single" },
      { text: "e", quoting: "escape" },
      { text: "$'f'", quoting: "ansi" },
    ]);
    expect(word.quoted).toBe(true);
    expect(word.dynamic).toBe(true);
  });

  it.each<[string, string]>([
    ["~", HOME_MARK],
    ["~/a", `${HOME_MARK}/a`],
    ["$HOME/a", `${HOME_MARK}/a`],
    ['"${HOME}"/a', `${HOME_MARK}/a`],
    ["'~'", "~"],
    ["'$HOME'", "$HOME"],
    ["a~", "a~"],
    ["~user", "~user"],
  ])("%j leads to %j", (text, path) => {
    expect(firstWord(text).path).toBe(path);
  });

  it.each<[string, ReturnType<typeof assignmentOf>]>([
    ["A=1", { name: "A", value: "1" }],
    ['A="1"', { name: "A", value: "1" }],
    ["A=''", { name: "A", value: "" }],
    ["A+=x", { name: "A", value: "x" }],
    ["b['$(x)']=1", { name: "b", subscript: "['$(x)']", value: "1" }],
    ['"A"=1', null],
    ["\\A=1", null],
    ["1A=1", null],
    ["-A=1", null],
  ])("%j assigns %j", (text, assignment) => {
    expect(assignmentOf(firstWord(text))).toEqual(assignment);
  });
});

describe("what a command runs", () => {
  it.each<[string, string[]]>([
    ['A="1" B=\'\' rm v', ["rm v"]],
    ["sudo -u root -E rm v", ["rm v"]],
    ["doas -u x rm v", ["rm v"]],
    ["setsid -w rm v", ["rm v"]],
    ["taskset -c 0 rm v", ["rm v"]],
    ["ionice -c 2 -n 7 rm v", ["rm v"]],
    ["chrt -r 5 rm v", ["rm v"]],
    ["flock -w 3 ./lk rm v", ["rm v"]],
    ["unshare -r --wd /x rm v", ["rm v"]],
    ["busybox rm v", ["rm v"]],
    ["stdbuf -oL -e 0 rm v", ["rm v"]],
    ["git -C . -c a.b=c --no-pager --git-dir .git push x", ["git push x"]],
    ["X=1", ["null"]],
  ])("%j runs %j", (text, commands) => {
    expect(runs(text)).toEqual(commands);
  });

  it.each<[string, string]>([
    ["trap 'rm v' EXIT", "rm v"],
    ["script -qc 'rm v' /dev/null", "rm v"],
    ["su -c 'rm v' root", "rm v"],
    ["runuser -u x -c 'rm v'", "rm v"],
    ["flock lk -c 'rm v'", "rm v"],
    ["env -S 'rm v'", "rm v"],
    ["watch -n 2 'rm v'", "rm v"],
    ["find . -exec rm {} +", "rm {}"],
    ["git -c alias.x='!rm v' x", "rm v"],
    ["awk 'BEGIN { system(\"rm v\") }'", "rm v"],
    ["perl -ne 'system(\"rm v\")'", "rm v"],
    ["python3 -c 'import os; os.system(\"rm v\")'", "rm v"],
    ["sudo sh -c 'cd x && rm v'", "rm v"],
  ])("%j carries %j", (text, carried) => {
    expect(runs(text)).toContain(carried);
  });

  it.each<[string, string[]]>([
    ["let x=1", ["let"]],
    ["b[y]=1", ["b[y]="]],
    ["PS4=x; set -x", ["PS4"]],
    ["export BASH_ENV=f", ["BASH_ENV", "export"]],
    ["env ENV=f sh", ["ENV"]],
    ["x=1; (( x ))", ["(("]],
    ["echo $((x))", ["$(("]],
    ["A=1 echo b[y]=1", []],
  ])("%j: bash evaluates text again in %j", (text, contexts) => {
    expect(readShell(text).contexts).toEqual(contexts);
  });

  it.each<[string, string[]]>([
    ["echo 'rm v' | bash", ["echo 'rm v'", "bash", "rm v"]],
    ["printf 'rm -f %s\\n' a b | sh", ["printf 'rm -f %s\\n' a b", "sh", "rm -f a", "rm -f b"]],
    ["cat <<'E' | bash\nls ~\nE", ["cat <<'E'", "bash", "ls ~"]],
    ["bash <<< 'rm v'", ["bash <<< 'rm v'", "rm v"]],
    ["bash -s x <<'E'\nrm v\nE", ["bash -s x <<'E'", "rm v"]],
    ["source /dev/stdin <<< 'rm v'", ["source /dev/stdin <<< 'rm v'", "rm v"]],
    ["echo rm v | timeout 5 sh -x", ["echo rm v", "timeout 5 sh -x", "rm v"]],
  ])("%j: a shell reads its literal input as commands: %j", (text, parts) => {
    const read = readShell(text);
    expect(read.parts.map((p) => p.text)).toEqual(parts);
    expect(read.unreliable).toBeUndefined();
  });

  it.each<[string, string]>([
    ["cat f | bash", "shell 从输入读取命令"],
    ["bash < script.sh", "shell 从输入读取命令"],
    ["echo $X | sh", "交给 shell 执行的文本不是字面量"],
  ])("%j: a shell reading input the reader cannot see is unreliable (%s)", (text, reason) => {
    expect(readShell(text).unreliable).toBe(reason);
  });

  it("hands xargs the words of the literal piped into it", () => {
    const read = readShell("echo ~/a 'b c' | xargs rm -rf");
    expect(read.parts[1]!.input).toEqual({ text: "~/a b c\n", dynamic: false });
  });

  it("knows `for ((` as arithmetic, and keeps the comments", () => {
    expect(readShell("for ((i=y;0;)); do :; done").contexts).toContain("((");
    expect(readShell("ls # it's here\npwd").comments).toEqual(["# it's here"]);
  });

  it("yields heredoc bodies, redirections and operators", () => {
    const read = readShell("cat <<'EOF' 2>err >out\nbody $(x)\nEOF\nls && pwd");
    expect(read.heredocs).toEqual([{ delimiter: "EOF", quoted: true, body: "body $(x)\n" }]);
    expect(read.parts[0]!.redirects.map((r) => [r.op, r.target?.value])).toEqual([
      ["<<", undefined],
      ["2>", "err"],
      [">", "out"],
    ]);
    expect(read.tokens.flatMap((t) => (t.kind === "op" ? [t.op] : []))).toEqual(["\n", "&&"]);
    expect(read.unreliable).toBeUndefined();
  });
});
