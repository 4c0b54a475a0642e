import { describe, expect, it } from "vitest";
import { highlightCode, languageForFence, languageForFileName } from "./languages";

describe("languageForFence", () => {
  it.each([
    [undefined, "plaintext"],
    [null, "plaintext"],
    ["", "plaintext"],
    ["  ", "plaintext"],
    ["text", "plaintext"],
    ["TXT", "plaintext"],
    ["plaintext", "plaintext"],
    ["vue", "plaintext"],
    ["plain", "plaintext"],
    ["C++", "cpp"],
    [" Python ", "python"],
    ["go", "go"],
    ["tsx", "tsx"],
    ["graphql", "graphql"],
    ["markup-templating", "markup-templating"],
    // every alias
    ["ts", "typescript"],
    ["js", "javascript"],
    ["py", "python"],
    ["rs", "rust"],
    ["rb", "ruby"],
    ["cs", "csharp"],
    ["c#", "csharp"],
    ["c++", "cpp"],
    ["sh", "bash"],
    ["shell", "bash"],
    ["zsh", "bash"],
    ["yml", "yaml"],
    ["htm", "markup"],
    ["html", "markup"],
    ["xml", "markup"],
    ["svg", "markup"],
    ["dockerfile", "docker"],
    ["proto", "protobuf"],
    ["md", "markdown"],
  ])("%s → %s", (tag, language) => {
    expect(languageForFence(tag)).toBe(language);
  });
});

describe("languageForFileName", () => {
  it.each([
    ["Dockerfile", "docker"],
    ["/src/app/Dockerfile", "docker"],
    ["Makefile", "makefile"],
    ["C:\\work\\include\\util.h", "c"],
    ["src/main.CPP", "cpp"],
    ["a/b/c.test.tsx", "tsx"],
    ["notes.patch", "diff"],
    ["schema.gql", "graphql"],
    ["build.kts", "kotlin"],
    [".bashrc", "plaintext"],
    ["README", "plaintext"],
    ["archive.", "plaintext"],
    ["data.xyz", "plaintext"],
    ["photo.png", "plaintext"],
    ["dir.d/", "plaintext"],
  ])("%s → %s", (path, language) => {
    expect(languageForFileName(path)).toBe(language);
  });
});

describe("highlightCode", () => {
  it("escapes code in plaintext, in unknown languages and never colours it", () => {
    const code = `if (a < b && c > d) say("it's")`;
    const escaped = "if (a &lt; b &amp;&amp; c &gt; d) say(&quot;it&#039;s&quot;)";
    expect(highlightCode(code, "plaintext")).toBe(escaped);
    expect(highlightCode(code, "vue")).toBe(escaped);
    expect(highlightCode(code, "extend")).toBe(escaped);
  });

  it("gives the highlighter's markup for a known language, with the code escaped", () => {
    const html = highlightCode("const x = '<b>';", "typescript");
    expect(html).toContain('<span class="token keyword">const</span>');
    expect(html).toContain("&lt;b>");
    expect(html).not.toContain("<b>");
  });

  it.each([
    ["cpp", "int x = 1; // a"],
    ["php", "<?php echo 1; ?>"],
    ["docker", "FROM debian"],
    ["protobuf", "message A { int32 x = 1; }"],
    ["markdown", "# title"],
    ["tsx", "const a = <b>x</b>;"],
    ["scala", "val x = 1"],
    ["makefile", "all: x"],
  ])("%s is loaded with what it builds on", (language, code) => {
    expect(highlightCode(code, language)).toContain('class="token');
  });
});
