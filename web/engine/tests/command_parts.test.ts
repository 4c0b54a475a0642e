import { describe, expect, it } from "vitest";
import { matchCommandRules, splitCommand, type PermissionRule } from "../permissions";

const texts = (command: string) => splitCommand(command).parts.map((p) => p.text);
const resolved = (command: string) => splitCommand(command).parts.map((p) => p.resolved);

describe("splitting a shell command into the commands it runs", () => {
  it.each<[string, string[]]>([
    ["npm test x; rm -rf v", ["npm test x", "rm -rf v"]],
    ["a && b || c | d & e", ["a", "b", "c", "d", "e"]],
    ["a |& b", ["a", "b"]],
    ["a\nb\r\nc", ["a", "b", "c"]],
    ["echo 'a; b' \"c && d\" e\\;f", ["echo 'a; b' \"c && d\" e\\;f"]],
    ["echo $(rm x) `ls -la`", ["rm x", "ls -la", "echo $(rm x) `ls -la`"]],
    ['echo "$(a; b)"', ["a", "b", 'echo "$(a; b)"']],
    ["echo `a \\`b\\``", ["b", "a `b`", "echo `a \\`b\\``"]],
    ["diff <(ls a) >(tee b)", ["ls a", "tee b", "diff <(ls a) >(tee b)"]],
    ["(cd a; make) || exit 1", ["cd a", "make", "exit 1"]],
    ["if [ -f x ]; then rm x; else ls; fi", ["[ -f x ]", "rm x", "ls"]],
    ["{ a; b; } > out", ["a", "b", "> out"]],
    ["ls # a; rm x", ["ls"]],
    ["ls a#b; c", ["ls a#b", "c"]],
    ["cat <<'EOF' > f\nrm x; $(y)\nEOF\nls", ["cat <<'EOF' > f", "ls"]],
    ["cat <<-EOF\n\tbody\n\tEOF\nls", ["cat <<-EOF", "ls"]],
    ["npm test \\\n --watch", ["npm test \\\n --watch"]],
    ["ls 2>&1 >/dev/null &>log", ["ls 2>&1 >/dev/null &>log"]],
    ["X=1 Y=2", ["X=1 Y=2"]],
    ["bash -c 'a; b'", ["bash -c 'a; b'", "a", "b"]],
    ["eval 'x && y'", ["eval 'x && y'", "x", "y"]],
    ["echo $((1 + 2)) ${x:-y}", ["echo $((1 + 2)) ${x:-y}"]],
  ])("%j → %j", (command, parts) => {
    const split = splitCommand(command);
    expect(split.unreliable).toBeUndefined();
    expect(texts(command)).toEqual(parts);
  });

  it.each<[string, string[]]>([
    ["/bin/rm -f v", ["rm -f v"]],
    ["r'm' -f \"v w\"", ["rm -f v w"]],
    ["command -p rm v", ["rm v"]],
    ["builtin rm v", ["rm v"]],
    ["exec -a name rm v", ["rm v"]],
    ["env -i -u HOME A=1 /usr/bin/rm v", ["rm v"]],
    ["nice -n 5 nohup time -p timeout -k 3 -s KILL 5 rm v", ["rm v"]],
    ["xargs -0 -I {} rm {}", ["rm {}"]],
    ["xargs", ["echo"]],
    ["A=1 B=2 rm v", ["rm v"]],
    ["> out", [""]],
  ])("%j runs %j", (command, runs) => {
    expect(resolved(command)).toEqual(runs);
  });

  it.each<[string, string]>([
    ["echo 'open", "引号未闭合"],
    ['echo "open', "引号未闭合"],
    ["echo $(open", "括号未闭合"],
    ["echo `open", "反引号未闭合"],
    ["for f in a; do rm $f; done", "不支持的语法 for"],
    ["case x in a) ls;; esac", "不支持的语法 case"],
    ["f() { rm v; }", "函数定义或不支持的括号"],
    ["[[ a && b ]]", "不支持的语法 [["],
    ["((x++))", "算术命令"],
    ["$CMD -f v", "命令名不是字面量"],
    ["/bin/r? -f v", "命令名不是字面量"],
    ["bash -c \"$X\"", "交给 shell 执行的文本不是字面量"],
    ["let 'x=a[$(touch f)]'", "算术求值的参数中含命令替换"],
    ["test -v 'a[`touch f`]'", "算术求值的参数中含命令替换"],
    ["echo $((a[$(touch f)]))", "算术展开中的命令替换"],
    ["echo ${x:-$(rm v)}", "参数展开中的命令替换"],
    ["cat <<EOF\n$(rm v)\nEOF", "heredoc 正文含命令替换"],
    ["cat <<EOF\nno end", "heredoc 没有结束行"],
    ["ls >", "重定向缺少目标"],
  ])("%j cannot be split reliably (%s)", (command, reason) => {
    expect(splitCommand(command).unreliable).toBe(reason);
  });

  it.each<[string, Array<boolean>]>([
    ["git commit -m \"$(cat <<'EOF'\nmsg\nEOF\n)\"", [true, false]],
    ["cat <<-EOF\n\tx\n\tEOF", [true]],
    ["cat <<'EOF' > f\nx\nEOF", [false]],
    ["cat x <<'EOF'\ny\nEOF", [false]],
    ["'cat' <<'EOF'\ny\nEOF", [false]],
    ["cat", [false]],
  ])("%j: which parts print a heredoc and nothing else", (command, inert) => {
    expect(splitCommand(command).parts.map((p) => p.inert === true)).toEqual(inert);
  });

  it("deep nesting stops being followed instead of overflowing the stack", () => {
    const deep = splitCommand("$(".repeat(100_000) + "rm v");
    expect(deep.unreliable).toBe("嵌套过深");
    const lines = splitCommand("ls" + "\n".repeat(50_000) + "rm v");
    expect(lines.parts.map((p) => p.text)).toEqual(["ls", "rm v"]);
  });
});

describe("rules on a split command", () => {
  const rule = (r: Omit<PermissionRule, "toolName" | "source">): PermissionRule => ({ toolName: "bash", source: "user", ...r });
  it.each<[string, PermissionRule[], string]>([
    ["a; b", [rule({ content: "a", matchMode: "prefix", behavior: "allow" })], "none"],
    ["a; b", [rule({ content: "a", matchMode: "prefix", behavior: "allow" }), rule({ content: "b", behavior: "allow" })], "allow"],
    ["for f in a; do ls; done", [rule({ content: "for f in a; do ls; done", behavior: "allow" })], "allow"],
    ["for f in a; do ls; done", [rule({ content: "ls", behavior: "allow" }), rule({ content: "for *", matchMode: "wildcard", behavior: "allow" })], "none"],
    ["a; b", [rule({ content: "a*", matchMode: "wildcard", behavior: "allow" }), rule({ content: "b", behavior: "ask" })], "ask"],
    ["a; /x/b q", [rule({ content: "b", matchMode: "prefix", behavior: "deny" })], "deny"],
    ["a; /x/b q", [rule({ content: "b", matchMode: "prefix", behavior: "allow" }), rule({ content: "a", behavior: "allow" })], "none"],
    ["ls", [rule({ behavior: "allow" })], "allow"],
  ])("%j with %j → %s", (command, rules, behavior) => {
    expect(matchCommandRules(rules, "bash", command).behavior).toBe(behavior);
  });
});
