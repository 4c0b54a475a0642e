import { describe, expect, it } from "vitest";
import {
  extractHeredocs,
  hasUnescapedChar,
  isEscapedAt,
  splitQuoteViews,
  stripSafeRedirections,
} from "./preparation";

const SALT = "0123456789abcdef";
const ph = (i: number) => `__HEREDOC_${i}_${SALT}__`;
const extract = (cmd: string) => extractHeredocs(cmd, () => SALT).processedCommand;

describe("extractHeredocs", () => {
  it.each([
    ["quoted body cut out", "cat <<'EOF'\nhello $(date)\nEOF", `cat ${ph(0)}`],
    ["double-quoted and escaped delimiters", 'cat <<"A"\n$x\nA\ncat <<\\B\n$y\nB', `cat ${ph(0)}\ncat ${ph(1)}`],
    ["two heredocs numbered from the first", "cat <<'A'\n1\nA\ncat <<'B'\n2\nB", `cat ${ph(0)}\ncat ${ph(1)}`],
    ["rest of the operator line kept", "cat <<'EOF' | wc -l\nx\nEOF\necho done", `cat ${ph(0)} | wc -l\necho done`],
    ["dashed operator with tab-indented terminator", "cat <<-'EOF'\n\tx\n\tEOF", `cat ${ph(0)}`],
  ])("%s", (_name, cmd, want) => {
    expect(extract(cmd)).toBe(want);
  });

  it.each([
    ["unquoted delimiter", "cat <<EOF\nhello $(date)\nEOF"],
    ["here-string", "cat <<<'x'"],
    ["inside single quotes", "echo '<<'EOF'\nx\nEOF"],
    ["inside double quotes", "echo \"<<'EOF'\"\nx\nEOF"],
    ["after an unquoted #", "echo a #<<'EOF'\nx\nEOF"],
    ["after a mid-word #", "echo a#<<'EOF'\nx\nEOF"],
    ["after an odd run of backslashes", "echo \\<<'EOF'\nx\nEOF"],
    ["the $' rule", "echo $'x' <<'A'\nbody\nA"],
    ["two operators on one line", "cmd <<'A' <<'B'\n1\nA\n2\nB"],
    ["delimiter glued to a word", "cat <<'EOF'x\nbody\nEOF"],
    ["no terminator", "cat <<'EOF'\nbody\nEOFX"],
    ["terminator running into an operator", "cat <<'EOF'\nbody\nEOF)\nEOF"],
    ["no line end after the operator", "cat <<'EOF'"],
    ["operator line continued by a backslash", "cat <<'EOF' \\\nbody\nEOF"],
    ["backtick before the operator", "`x` cat <<'EOF'\nbody\nEOF"],
    ["open arithmetic before the operator", "echo $(( 1 <<'EOF'\nbody\nEOF"],
    ["no operator at all", "ls -la"],
  ])("unchanged: %s", (_name, cmd) => {
    expect(extract(cmd)).toBe(cmd);
  });

  it("does not take an operator inside an unquoted heredoc's body", () => {
    const cmd = "cat <<A\ncat <<'B'\nA\nx\nB";
    expect(extract(cmd)).toBe(cmd);
  });

  it("draws a fresh 16-digit salt from the random source", () => {
    const out = extractHeredocs("cat <<'EOF'\nx\nEOF").processedCommand;
    expect(out).toMatch(/^cat __HEREDOC_0_[0-9a-f]{16}__$/);
  });
});

describe("splitQuoteViews", () => {
  it.each([
    ["a 'b' \"c\"", false, "a  c", "a  ", "a '' \"\""],
    ["a \\'b\\' x", false, "a \\'b\\' x", "a \\'b\\' x", "a \\'b\\' x"],
    ['jq ".a" f', true, 'jq ".a" f', 'jq " f', 'jq """ f'],
    ["x 'it\"s' y", false, "x  y", "x  y", "x '' y"],
  ])("%j (jq %s)", (text, jq, withDouble, fully, keep) => {
    expect(splitQuoteViews(text, jq)).toEqual({
      withDoubleQuotes: withDouble,
      fullyUnquoted: fully,
      unquotedKeepQuoteChars: keep,
    });
  });
});

describe("stripSafeRedirections", () => {
  it.each([
    ["ls 2>&1 >/dev/null", "ls"],
    ["ls 2>/dev/null", "ls "],
    ["cat < /dev/null", "cat"],
    ["ls >/dev/nullx", "ls >/dev/nullx"],
    ["ls 2>&12", "ls 2>&12"],
    ["ls > out", "ls > out"],
  ])("%j → %j", (text, want) => {
    expect(stripSafeRedirections(text)).toBe(want);
  });
});

describe("escape tests", () => {
  it.each([
    ["a\\`b", false],
    ["a\\\\`b", true],
    ["`", true],
    ["abc\\", false],
  ])("hasUnescapedChar(%j, '`') = %s", (text, want) => {
    expect(hasUnescapedChar(text, "`")).toBe(want);
  });

  it("hasUnescapedChar refuses anything but one character", () => {
    expect(() => hasUnescapedChar("ab", "ab")).toThrow("hasUnescapedChar only works with single characters");
    expect(() => hasUnescapedChar("ab", "")).toThrow("hasUnescapedChar only works with single characters");
  });

  it.each([
    ["a\\b", 2, true],
    ["a\\\\b", 3, false],
    ["ab", 1, false],
    ["\\a", 0, false],
  ])("isEscapedAt(%j, %i) = %s", (text, pos, want) => {
    expect(isEscapedAt(text, pos)).toBe(want);
  });
});
