// Large inputs of the shapes that make a careless scan go back over the text are judged and
// prepared correctly. How long they take is measured by the safety benchmark (a quadratic pass
// takes several seconds on each of them), never asserted here: a loaded machine may be slow.
import { describe, expect, it } from "vitest";
import { checkBashSafety, withoutQuotedHeredocs } from "./bash_safety";
import { stripSafeRedirections } from "./preparation";

const N = 100_000;

const PASSED = "Command passed all security checks";
const SUBSTITUTION = "Command contains $() command substitution";
const NEWLINES = "Command contains newlines that could separate multiple commands";

// [shape, command, verdict, message]
const INPUTS: ReadonlyArray<readonly [string, string, string, string]> = [
  ["ls and 50,000 line feeds", "ls" + "\n".repeat(50_000), "passthrough", PASSED],
  ["one line of $(", "$(".repeat(N), "refuse", SUBSTITUTION],
  ["a run of blanks", "ls" + " ".repeat(N) + "x", "passthrough", PASSED],
  ["a run of opening braces", "echo " + "{".repeat(N), "passthrough", PASSED],
  ["nested brace pairs", "echo " + "{a,".repeat(N / 4) + "}".repeat(N / 4), "refuse", "Command contains brace expansion that could alter command parsing"],
  ["a run of backslashes", "echo " + "\\".repeat(N), "passthrough", PASSED],
  ["backslash line continuations", "echo " + "\\\\\n".repeat(N / 3), "ask", NEWLINES],
  ["blank-quote pairs", "echo" + ' "'.repeat(N / 2), "passthrough", PASSED],
  ["many heredocs, quoted", "cat <<'A'\nA\n".repeat(N / 10), "ask", NEWLINES],
  ["many heredocs, unquoted", "cat <<A\nA\n".repeat(N / 10), "ask", NEWLINES],
  ["heredoc operators on one line", "cat " + "<<A ".repeat(N / 4) + "\nx", "ask", NEWLINES],
  ["heredoc substitutions", "$(cat <<'A'\n".repeat(N / 12), "refuse", SUBSTITUTION],
  ["redirections to /dev/null", "ls" + " 2>/dev/null".repeat(N / 12), "passthrough", PASSED],
  ["separators", "a;".repeat(N / 2), "passthrough", PASSED],
  // Unbalanced parentheses and unfinished functions run nothing; the rules see an unreliable split.
  ["parentheses", "(".repeat(N), "passthrough", PASSED],
  ["function definitions", "f(){ ".repeat(N / 5), "passthrough", PASSED],
];

describe("large commands", () => {
  it.each(INPUTS)("%s", (_name, command, behavior, message) => {
    const verdict = checkBashSafety(command);
    expect([verdict.behavior, verdict.finding ?? verdict.message]).toEqual([behavior, message]);
  });

  it("strips harmless redirections the same way in long texts", () => {
    const text = "ls" + " 2>&1 >/dev/null </dev/null".repeat(10_000) + "\n".repeat(50_000) + " x";
    const stripped = stripSafeRedirections(text);
    expect(stripped).toBe("ls" + "\n".repeat(50_000) + " x");
    expect(stripSafeRedirections("ls 2>&1 >/dev/null")).toBe("ls");
    expect(stripSafeRedirections("a 1> /dev/null b 2>&1x")).toBe("a  b 2>&1x");
  });

  it("cuts ten thousand quoted heredocs out in order", () => {
    const text = "cat <<'A'\nbody $(x)\nA\n".repeat(10_000);
    expect(withoutQuotedHeredocs(text)).toBe("cat __HEREDOC__\n".repeat(10_000));
  });
});
