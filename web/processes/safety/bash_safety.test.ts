import { describe, expect, it, vi } from "vitest";
import { checkBashSafety, SHAPE_REFUSAL, withoutQuotedHeredocs } from "./bash_safety";

type Row = [command: string, behavior: "refuse" | "ask" | "passthrough", message: string];

const PASSED = "Command passed all security checks";
const QUOTED_FLAG = "Command contains quoted characters in flag names";

const verdict = (command: string) => {
  const v = checkBashSafety(command);
  return [v.behavior, v.finding ?? v.message];
};

describe("checkBashSafety", () => {
  // Commands that pass, with the message that says why.
  it.each<Row>([
    ["ls -la", "passthrough", PASSED],
    ["git commit -m 'update readme'", "passthrough", "Git commit with simple quoted message is allowed"],
    ["ls 2>&1", "passthrough", PASSED],
    ["cat <<'EOF'\n$(x)\nEOF", "passthrough", PASSED],
    [
      "git commit -m \"$(cat <<'EOF'\nFix the parser\nEOF\n)\"",
      "passthrough",
      "Safe command substitution: cat with quoted/escaped heredoc delimiter",
    ],
    ["cut -d'x' -f1", "passthrough", PASSED],
    ['echo "a\rb"', "passthrough", PASSED],
    ["   ", "passthrough", "Empty command is safe"],
    ["npm test && npm run lint", "passthrough", PASSED],
    ["echo a}}", "passthrough", PASSED],
    ["grep -r 'a|b' src", "passthrough", PASSED],
  ])("%j", (cmd, behavior, message) => {
    expect(verdict(cmd)).toEqual([behavior, message]);
  });

  // Findings: the first one names the verdict.
  it.each<Row>([
    ["git commit -m \"$(date)\"", "refuse", "Git commit message contains command substitution patterns"],
    ["git commit -m '-x'", "refuse", QUOTED_FLAG],
    ["echo $(date)", "refuse", "Command contains $() command substitution"],
    ["cat <<EOF\n$(x)\nEOF", "refuse", "Command contains $() command substitution"],
    ["echo ${#arr}x", "refuse", "Command contains ${} parameter substitution"],
    ["echo `id`", "refuse", "Command contains backticks (`) for command substitution"],
    ["diff <(ls a) <(ls b)", "refuse", "Command contains process substitution <()"],
    ["echo =ls", "refuse", "Command contains Zsh equals expansion (=cmd)"],
    ["cat file > out.txt", "ask", "Command contains output redirection (>) which could write to arbitrary files"],
    ["wc -l < /etc/passwd", "ask", "Command contains input redirection (<) which could read sensitive files"],
    ["ls > out\\ file", "refuse", "Command contains backslash-escaped whitespace that could alter command parsing"],
    [
      "echo a\\;b",
      "refuse",
      "Command contains a backslash before a shell operator (;, |, &, <, >) which can hide command structure",
    ],
    ["jq -f prog.jq data.json", "refuse", "jq command contains dangerous flags that could execute code or read arbitrary files"],
    ["jq 'system(\"id\")' x", "refuse", "jq command contains system() function which executes arbitrary commands"],
    ["\tls", "refuse", "Command appears to be an incomplete fragment (starts with tab)"],
    ["-rf /", "refuse", "Command appears to be an incomplete fragment (starts with flags)"],
    ["&& ls", "refuse", "Command appears to be a continuation line (starts with operator)"],
    ["echo 'abc\\'", "refuse", "Command contains single-quoted backslash pattern that could bypass security checks"],
    ["echo a\u0001b", "refuse", "Command contains non-printable control characters that could be used to bypass security checks"],
    ["zmodload zsh/system", "refuse", "Command uses Zsh-specific 'zmodload' which can bypass security checks"],
    ["FOO=1 command zpty x y", "refuse", "Command uses Zsh-specific 'zpty' which can bypass security checks"],
    ["fc -e vi", "refuse", "Command uses 'fc -e' which can execute arbitrary commands via editor"],
    ["echo {a,b}", "refuse", "Command contains brace expansion that could alter command parsing"],
    ["echo {1..3}", "refuse", "Command contains brace expansion that could alter command parsing"],
    [
      "echo {a}}",
      "refuse",
      "Command has excess closing braces after quote stripping, indicating possible brace expansion obfuscation",
    ],
    [
      "echo {'{'}",
      "refuse",
      "Command contains quoted brace character inside brace context (potential brace expansion obfuscation)",
    ],
    [
      "echo \"x\" && echo 'y",
      "refuse",
      "Command contains ambiguous syntax with command separators that could be misinterpreted",
    ],
    ['rm "-rf" tmp', "refuse", QUOTED_FLAG],
    ["rm -\"rf\" tmp", "refuse", QUOTED_FLAG],
    ["rm \"\"-rf tmp", "refuse", "Command contains empty quotes before dash (potential bypass)"],
    ["ls $'\\x2d'la", "refuse", "Command contains ANSI-C quoting which can hide characters"],
    ["ls $\"x\"", "refuse", "Command contains locale quoting which can hide characters"],
    ["ls '''x'", "refuse", "Command contains consecutive quote characters at word start (potential obfuscation)"],
    ["rm '-'\"rf\" x", "refuse", QUOTED_FLAG],
    ["echo 'a\rb'", "refuse", "Command contains carriage return (\\r) which the shell reader and bash tokenize differently"],
    ["echo a#b", "refuse", "Command contains mid-word # which is parsed differently by the shell reader vs bash"],
    ["echo x # it's", "refuse", "Command contains quote characters inside a # comment which can desync quote tracking"],
    [
      "echo 'a\n# hidden'",
      "refuse",
      "Command contains a quoted newline followed by a #-prefixed line, which can hide arguments from line-based permission checks",
    ],
    ["ls\nrm -rf x", "ask", "Command contains newlines that could separate multiple commands"],
    ["echo $IFS", "refuse", "Command contains IFS variable usage which could bypass security validation"],
    ["cat /proc/1/environ", "refuse", "Command accesses /proc/*/environ which could expose sensitive environment variables"],
    ["ls | $CMD", "refuse", "Command contains variables in dangerous contexts (redirections or pipes)"],
    ['jq "a;b" f', "refuse", "Command contains shell metacharacters (;, |, or &) in arguments"],
    ["echo a\u00A0b", "refuse", "Command contains Unicode whitespace characters that could cause parsing inconsistencies"],
  ])("%j", (cmd, behavior, message) => {
    expect(verdict(cmd)).toEqual([behavior, message]);
  });

  it("lets a hard finding overtake a remembered soft one", () => {
    // The redirection is seen first (soft), the escaped blank later ends the chain.
    expect(verdict("ls > out\\ file")[0]).toBe("refuse");
    // With only the soft finding, the user is asked.
    expect(verdict("ls > out_file")).toEqual(["ask", "Command contains output redirection (>) which could write to arbitrary files"]);
  });

  it("never throws on random or hostile text", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const alphabet = ["'", '"', "`", "\\", "$", "{", "}", "(", ")", "<", ">", "|", "&", ";", "#", "\n", "\r", "\t", " ", "a", "-", "=", "${", "<<", "EOF"];
    let seed = 42;
    const rand = () => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed;
    };
    for (let n = 0; n < 2000; n++) {
      let text = "";
      const len = rand() % 40;
      for (let i = 0; i < len; i++) text += alphabet[rand() % alphabet.length];
      expect(() => checkBashSafety(text)).not.toThrow();
    }
    for (const text of ["echo '", 'echo "', "echo ${", "{".repeat(5000), "}".repeat(3000) + "{", "$(cat <<'A'\n".repeat(200)]) {
      expect(["refuse", "passthrough"]).toContain(checkBashSafety(text).behavior);
    }
  });
});

describe("the checks read the reader's parts", () => {
  it.each<Row>([
    // A Zsh builtin is seen wherever a part runs it, past assignments, launchers and other parts.
    ["true; zmodload zsh/system", "refuse", "Command uses Zsh-specific 'zmodload' which can bypass security checks"],
    ["FOO='a b' zmodload zsh/system", "refuse", "Command uses Zsh-specific 'zmodload' which can bypass security checks"],
    ["ls && command zpty x", "refuse", "Command uses Zsh-specific 'zpty' which can bypass security checks"],
    ["echo zmodload", "passthrough", PASSED],
    // jq is jq after an assignment, and in any part.
    ["A=1 jq -f prog.jq data.json", "refuse", "jq command contains dangerous flags that could execute code or read arbitrary files"],
    ["ls; jq -L lib . x", "refuse", "jq command contains dangerous flags that could execute code or read arbitrary files"],
    ["A=1 jq -n 'env'", "passthrough", PASSED],
    // A git commit whose remainder redirects is not vouched for; a quoted ">" is no redirection.
    ["git commit -m 'x' > out", "ask", "Command contains output redirection (>) which could write to arbitrary files"],
    ["git commit -m 'x' '>'", "passthrough", "Git commit with simple quoted message is allowed"],
  ])("%j", (cmd, behavior, message) => {
    expect(verdict(cmd)).toEqual([behavior, message]);
  });

  it("refuses in one Chinese sentence, then the check's own text", () => {
    const v = checkBashSafety("echo $(date)");
    expect(v.message).toBe(SHAPE_REFUSAL("Command contains $() command substitution"));
    expect(v.message).toMatch(/^拒绝执行：.*任何权限模式下都不会执行.*（Command contains \$\(\) command substitution）$/);
  });
});

describe("heredocs are found by the reader, once", () => {
  it.each<[string, string, string]>([
    ["quoted body cut out", "cat <<'EOF'\nhello $(date)\nEOF", "cat __HEREDOC__\n"],
    ["double-quoted and escaped delimiters", 'cat <<"A"\n$x\nA\ncat <<\\B\n$y\nB', "cat __HEREDOC__\ncat __HEREDOC__\n"],
    ["rest of the operator line kept", "cat <<'EOF' | wc -l\nx\nEOF\necho done", "cat __HEREDOC__ | wc -l\necho done"],
    ["dashed operator with tab-indented terminator", "cat <<-'EOF'\n\tx\n\tEOF", "cat __HEREDOC__\n"],
    ["two operators on one line", "cmd <<'A' <<'B'\n1\nA\n2\nB", "cmd __HEREDOC__ __HEREDOC__\n"],
    ["unquoted delimiter: the body stays", "cat <<EOF\nhello $(date)\nEOF", "cat <<EOF\nhello $(date)\nEOF"],
    ["a here-string is no heredoc", "cat <<<'x'", "cat <<<'x'"],
    ["inside single quotes", "echo '<<'EOF'\nx\nEOF", "echo '<<'EOF'\nx\nEOF"],
    ["after an unquoted #", "echo a #<<'EOF'\nx\nEOF", "echo a #<<'EOF'\nx\nEOF"],
    ["after a backslash", "echo \\<<'EOF'\nx\nEOF", "echo \\<<'EOF'\nx\nEOF"],
  ])("%s", (_name, command, want) => {
    expect(withoutQuotedHeredocs(command)).toBe(want);
  });

  it("checks a quoted body that a shell reads as a command", () => {
    expect(verdict("cat <<'EOF'\n$(touch m)\nEOF")).toEqual(["passthrough", PASSED]);
    expect(verdict("bash <<'EOF'\n$(touch m)\nEOF")).toEqual(["refuse", "Command contains $() command substitution"]);
    expect(verdict("cat <<'EOF' | sh\necho `id`\nEOF")[1]).toBe("Command contains backticks (`) for command substitution");
  });
});
