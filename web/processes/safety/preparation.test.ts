import { describe, expect, it } from "vitest";
import {
  hasUnescapedChar,
  isEscapedAt,
  splitQuoteViews,
  stripSafeRedirections,
} from "./preparation";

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
