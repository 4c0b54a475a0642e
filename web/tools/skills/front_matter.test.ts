import { describe, expect, it } from "vitest";
import { parseFrontMatter } from "./front_matter";
import { SkillRegistry, type Skill } from "./registry";

describe("parseFrontMatter", () => {
  it("reads typed values, block lists and the body after the closing line", () => {
    const text = [
      " --- ",
      "# a comment",
      "name: weekly",
      "no colon here",
      "",
      "flag: true",
      "off: 'false'",
      "nothing: ~",
      "empty: ''",
      "count: -12",
      "ratio: 0.5",
      "version: 1.2.3",
      "quoted: \"a: b\"",
      "url: http://x:1",
      "args:",
      "  - branch",
      "",
      "  - 'quoted item'",
      "  not an item",
      "   -   spaced  ",
      "none:",
      "after: 1",
      "---",
      "",
      "# Body",
      "---",
    ].join("\n");
    expect(parseFrontMatter(text)).toEqual({
      frontmatter: {
        name: "weekly",
        flag: true,
        off: false,
        nothing: null,
        empty: null,
        count: -12,
        ratio: 0.5,
        version: "1.2.3",
        quoted: "a: b",
        url: "http://x:1",
        args: ["branch", "quoted item", "spaced"],
        after: 1,
      },
      body: "\n# Body\n---",
    });
  });

  it.each([
    ["no opening line", "name: x\n---\nbody"],
    ["no closing line", "---\nname: x\nbody"],
    ["an empty text", ""],
  ])("without a front matter (%s) the whole text is the body", (_name, text) => {
    expect(parseFrontMatter(text)).toEqual({ frontmatter: {}, body: text });
  });

  it.each([
    ["one pair of double quotes goes", 'v: ""x""', '"x"'],
    ["one pair of single quotes goes", "v: 'it''s'", "it''s"],
    ["mismatched quotes stay", "v: \"x'", "\"x'"],
    ["a lone quote stays", 'v: "', '"'],
    ["nothing inside is unescaped", 'v: "a\\nb \\" c"', 'a\\nb \\" c'],
    ["a quoted number is still typed", 'v: "12"', 12],
    ["a minus without digits is text", "v: -", "-"],
    ["digits with two points are text", "v: 1.2.3", "1.2.3"],
    ["a value after the first colon keeps the rest", "v: a: b: c", "a: b: c"],
  ])("%s", (_name, line, expected) => {
    expect(parseFrontMatter(`---\n${line}\n---\nbody`).frontmatter.v).toEqual(expected);
  });

  it("ends a block list at the first line that is not indented, and gives a key without items nothing", () => {
    const { frontmatter } = parseFrontMatter(["---", "arguments:", "", "  - a", "\t- b", "  -", "tools:", "next: 1", "---", ""].join("\n"));
    expect(frontmatter).toEqual({ arguments: ["a", "b", ""], next: 1 });
  });

  it("keeps an inline bracket list as text", () => {
    expect(parseFrontMatter("---\nallowed_tools: [bash, grep_files]\n---\n").frontmatter).toEqual({ allowed_tools: "[bash, grep_files]" });
  });
});

describe("SkillRegistry", () => {
  const skill = (name: string, source: Skill["source"], description = source): Skill => ({ name, description, body: "b", source });

  it("lists built-in, plugin and user skills; a later layer takes an earlier skill's place", () => {
    const registry = new SkillRegistry();
    registry.replaceBuiltInSkills([skill("verify", "builtIn"), skill("explain", "builtIn")]);
    registry.replacePluginSkills([skill("deploy", "plugin"), skill("explain", "plugin")]);
    registry.replaceUserSkills([skill("verify", "user")]);
    expect(registry.listAll().map((s) => `${s.name}:${s.source}`)).toEqual(["verify:user", "explain:plugin", "deploy:plugin"]);
    expect(registry.findByName("explain")?.source).toBe("plugin");
    registry.replacePluginSkills([]);
    expect(registry.listForPrompt().map((s) => `${s.name}:${s.source}`)).toEqual(["verify:user", "explain:builtIn"]);
  });
});
