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
