// Large inputs of the shapes that make a careless scan go back over the text are judged and
// prepared correctly. How long they take is measured by the safety benchmark (a quadratic pass
// takes several seconds on each of them), never asserted here: a loaded machine may be slow.
import { describe, expect, it } from "vitest";
import { checkBashSafety } from "./bash_safety";
import { extractHeredocs, stripSafeRedirections } from "./preparation";

const N = 100_000;

const INPUTS: ReadonlyArray<readonly [string, string]> = [
  ["ls and 50,000 line feeds", "ls" + "\n".repeat(50_000)],
  ["one line of $(", "$(".repeat(N)],
  ["a run of blanks", "ls" + " ".repeat(N) + "x"],
  ["a run of opening braces", "echo " + "{".repeat(N)],
  ["nested brace pairs", "echo " + "{a,".repeat(N / 4) + "}".repeat(N / 4)],
  ["a run of backslashes", "echo " + "\\".repeat(N)],
  ["backslash line continuations", "echo " + "\\\\\n".repeat(N / 3)],
  ["blank-quote pairs", "echo" + ' "'.repeat(N / 2)],
  ["many heredocs, quoted", "cat <<'A'\nA\n".repeat(N / 10)],
  ["many heredocs, unquoted", "cat <<A\nA\n".repeat(N / 10)],
  ["heredoc operators on one line", "cat " + "<<A ".repeat(N / 4) + "\nx"],
  ["heredoc substitutions", "$(cat <<'A'\n".repeat(N / 12)],
  ["redirections to /dev/null", "ls" + " 2>/dev/null".repeat(N / 12)],
  ["separators", "a;".repeat(N / 2)],
  ["parentheses", "(".repeat(N)],
  ["function definitions", "f(){ ".repeat(N / 5)],
];

describe("large commands", () => {
  it.each(INPUTS)("%s", (_name, command) => {
    const verdict = checkBashSafety(command);
    expect(["ask", "passthrough", "deny"]).toContain(verdict.behavior);
  });

  it("strips harmless redirections the same way in long texts", () => {
    const text = "ls" + " 2>&1 >/dev/null </dev/null".repeat(10_000) + "\n".repeat(50_000) + " x";
    const stripped = stripSafeRedirections(text);
    expect(stripped).toBe("ls" + "\n".repeat(50_000) + " x");
    expect(stripSafeRedirections("ls 2>&1 >/dev/null")).toBe("ls");
    expect(stripSafeRedirections("a 1> /dev/null b 2>&1x")).toBe("a  b 2>&1x");
  });

  it("extracts ten thousand quoted heredocs in order", () => {
    const text = "cat <<'A'\nbody $(x)\nA\n".repeat(10_000);
    const { processedCommand } = extractHeredocs(text, () => "s");
    expect(processedCommand.startsWith("cat __HEREDOC_0_s__\ncat __HEREDOC_1_s__\n")).toBe(true);
    expect(processedCommand).toContain("cat __HEREDOC_9999_s__\n");
    expect(processedCommand).not.toContain("$(x)");
  });
});
