import { describe, expect, it, vi } from "vitest";
import { checkBashSafety } from "./bash_safety";

type Row = [command: string, behavior: "ask" | "passthrough", message: string, marked: boolean];

const PASSED = "Command passed all security checks";
const QUOTED_FLAG = "Command contains quoted characters in flag names";

const verdict = (command: string) => {
  const v = checkBashSafety(command);
  return [v.behavior, v.message, v.isBashSecurityCheckForMisparsing === true];
};

describe("checkBashSafety", () => {
  // Commands that pass, with the message that says why.
  it.each<Row>([
    ["ls -la", "passthrough", PASSED, false],
    ["git commit -m 'update readme'", "passthrough", "Git commit with simple quoted message is allowed", false],
    ["ls 2>&1", "passthrough", PASSED, false],
    ["cat <<'EOF'\n$(x)\nEOF", "passthrough", PASSED, false],
    [
      "git commit -m \"$(cat <<'EOF'\nFix the parser\nEOF\n)\"",
      "passthrough",
      "Safe command substitution: cat with quoted/escaped heredoc delimiter",
      false,
    ],
    ["cut -d'x' -f1", "passthrough", PASSED, false],
    ['echo "a\rb"', "passthrough", PASSED, false],
    ["   ", "passthrough", "Empty command is safe", false],
    ["npm test && npm run lint", "passthrough", PASSED, false],
    ["echo a}}", "passthrough", PASSED, false],
    ["grep -r 'a|b' src", "passthrough", PASSED, false],
  ])("%j", (cmd, behavior, message, mark) => {
    expect(verdict(cmd)).toEqual([behavior, message, mark]);
  });

  // Findings: the first one names the verdict.
  it.each<Row>([
    ["git commit -m \"$(date)\"", "ask", "Git commit message contains command substitution patterns", true],
    ["git commit -m '-x'", "ask", QUOTED_FLAG, true],
    ["echo $(date)", "ask", "Command contains $() command substitution", true],
    ["cat <<EOF\n$(x)\nEOF", "ask", "Command contains $() command substitution", true],
    ["echo ${#arr}x", "ask", "Command contains ${} parameter substitution", true],
    ["echo `id`", "ask", "Command contains backticks (`) for command substitution", true],
    ["diff <(ls a) <(ls b)", "ask", "Command contains process substitution <()", true],
    ["echo =ls", "ask", "Command contains Zsh equals expansion (=cmd)", true],
    ["cat file > out.txt", "ask", "Command contains output redirection (>) which could write to arbitrary files", false],
    ["wc -l < /etc/passwd", "ask", "Command contains input redirection (<) which could read sensitive files", false],
    ["ls > out\\ file", "ask", "Command contains backslash-escaped whitespace that could alter command parsing", true],
    [
      "echo a\\;b",
      "ask",
      "Command contains a backslash before a shell operator (;, |, &, <, >) which can hide command structure",
      true,
    ],
    ["jq -f prog.jq data.json", "ask", "jq command contains dangerous flags that could execute code or read arbitrary files", true],
    ["jq 'system(\"id\")' x", "ask", "jq command contains system() function which executes arbitrary commands", true],
    ["\tls", "ask", "Command appears to be an incomplete fragment (starts with tab)", true],
    ["-rf /", "ask", "Command appears to be an incomplete fragment (starts with flags)", true],
    ["&& ls", "ask", "Command appears to be a continuation line (starts with operator)", true],
    ["echo 'abc\\'", "ask", "Command contains single-quoted backslash pattern that could bypass security checks", true],
    ["echo a\u0001b", "ask", "Command contains non-printable control characters that could be used to bypass security checks", true],
    ["zmodload zsh/system", "ask", "Command uses Zsh-specific 'zmodload' which can bypass security checks", true],
    ["FOO=1 command zpty x y", "ask", "Command uses Zsh-specific 'zpty' which can bypass security checks", true],
    ["fc -e vi", "ask", "Command uses 'fc -e' which can execute arbitrary commands via editor", true],
    ["echo {a,b}", "ask", "Command contains brace expansion that could alter command parsing", true],
    ["echo {1..3}", "ask", "Command contains brace expansion that could alter command parsing", true],
    [
      "echo {a}}",
      "ask",
      "Command has excess closing braces after quote stripping, indicating possible brace expansion obfuscation",
      true,
    ],
    [
      "echo {'{'}",
      "ask",
      "Command contains quoted brace character inside brace context (potential brace expansion obfuscation)",
      true,
    ],
    [
      "echo \"x\" && echo 'y",
      "ask",
      "Command contains ambiguous syntax with command separators that could be misinterpreted",
      true,
    ],
    ['rm "-rf" tmp', "ask", QUOTED_FLAG, true],
    ["rm -\"rf\" tmp", "ask", QUOTED_FLAG, true],
    ["rm \"\"-rf tmp", "ask", "Command contains empty quotes before dash (potential bypass)", true],
    ["ls $'\\x2d'la", "ask", "Command contains ANSI-C quoting which can hide characters", true],
    ["ls $\"x\"", "ask", "Command contains locale quoting which can hide characters", true],
    ["ls '''x'", "ask", "Command contains consecutive quote characters at word start (potential obfuscation)", true],
    ["rm '-'\"rf\" x", "ask", QUOTED_FLAG, true],
    ["echo 'a\rb'", "ask", "Command contains carriage return (\\r) which shell-quote and bash tokenize differently", true],
    ["echo a#b", "ask", "Command contains mid-word # which is parsed differently by shell-quote vs bash", true],
    ["echo x # it's", "ask", "Command contains quote characters inside a # comment which can desync quote tracking", true],
    [
      "echo 'a\n# hidden'",
      "ask",
      "Command contains a quoted newline followed by a #-prefixed line, which can hide arguments from line-based permission checks",
      true,
    ],
    ["ls\nrm -rf x", "ask", "Command contains newlines that could separate multiple commands", false],
    ["echo $IFS", "ask", "Command contains IFS variable usage which could bypass security validation", true],
    ["cat /proc/1/environ", "ask", "Command accesses /proc/*/environ which could expose sensitive environment variables", true],
    ["ls | $CMD", "ask", "Command contains variables in dangerous contexts (redirections or pipes)", true],
    ['jq "a;b" f', "ask", "Command contains shell metacharacters (;, |, or &) in arguments", true],
    ["echo a\u00A0b", "ask", "Command contains Unicode whitespace characters that could cause parsing inconsistencies", true],
  ])("%j", (cmd, behavior, message, mark) => {
    expect(verdict(cmd)).toEqual([behavior, message, mark]);
  });

  it("lets a hard finding overtake a remembered soft one", () => {
    // The redirection is seen first (soft), the escaped blank later ends the chain.
    expect(verdict("ls > out\\ file")[2]).toBe(true);
    // With only the soft finding, the verdict stays unmarked.
    expect(verdict("ls > out_file")).toEqual([
      "ask",
      "Command contains output redirection (>) which could write to arbitrary files",
      false,
    ]);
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
      expect(["ask", "passthrough"]).toContain(checkBashSafety(text).behavior);
    }
  });
});
