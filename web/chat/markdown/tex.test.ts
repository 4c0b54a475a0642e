import { describe, expect, it } from "vitest";
import { normalizeTexDelimiters, renderTex, repairTex } from "./tex";

describe("normalizeTexDelimiters", () => {
  it.each([
    ["a \\(x^2\\) b", "a $x^2$ b"],
    ["\\(a\\) and \\(b\\)", "$a$ and $b$"],
    ["\\[\nx = 1\n\\]", "$$\nx = 1\n$$"],
    ["\\[a\\] \\[b\\]", "$$a$$ $$b$$"],
    ["\\(a\nb\\)", "$a\nb$"],
    ["no formula \\( open", "no formula \\( open"],
    ["cost $5", "cost $5"],
  ])("%j → %j", (input, output) => {
    expect(normalizeTexDelimiters(input)).toBe(output);
  });
});

describe("renderTex", () => {
  const katexOf = (tex: string, display: boolean) => renderTex(tex, display);

  it("draws a formula in display and inline mode", () => {
    expect(katexOf("x^2", true)).toContain("katex-display");
    expect(katexOf("x^2", false)).toContain('class="katex"');
    expect(katexOf("x^2", false)).not.toContain("katex-display");
  });

  it.each([
    ["x^", "x"],
    ["x_ ", "x"],
    ["\\frac{a}", "a"],
    ["\\frac{a}  ", "a"],
    ["a \\cdotp b^", "a \\cdot b"],
    ["\\ordgroup{y}+1", "y+1"],
  ])("repairs %j as %j", (broken, repaired) => {
    expect(repairTex(broken)).toBe(repaired);
    expect(katexOf(broken, true)).toBe(katexOf(repaired, true));
    expect(katexOf(broken, true)).not.toContain("math-fallback-raw");
  });

  it("falls back to the escaped source when no repair helps", () => {
    expect(katexOf("\\undefinedcommand{<a href='x'>&\"}", false)).toBe(
      '<span class="math-fallback-raw">\\undefinedcommand{&lt;a href=&#39;x&#39;&gt;&amp;&quot;}</span>',
    );
    // A repair that still fails falls back to the original text.
    expect(katexOf("\\nope x^", true)).toBe('<span class="math-fallback-raw">\\nope x^</span>');
  });

  it("accepts non-standard input silently", () => {
    expect(katexOf("\\text{中文}", false)).not.toContain("math-fallback-raw");
  });
});
