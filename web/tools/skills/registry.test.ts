import { afterEach, describe, expect, it, vi } from "vitest";
import { builtInSkills } from "./builtin_skills";
import { MAX_LISTED_DEFINITIONS_PER_SOURCE } from "./limits";
import { SkillRegistry, type Skill } from "./registry";

function userSkills(n: number, descriptionChars: number): Skill[] {
  return Array.from({ length: n }, (_, i) => ({
    name: `s${i}`,
    description: "d".repeat(descriptionChars),
    body: "b",
    source: "user" as const,
  }));
}

describe("the skills the prompt lists", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each<[string, Skill[], number]>([
    // 3,000 files within every per-file bound: about 29 of them fill the characters of the source.
    ["3,000 large definitions", userSkills(3000, 1000), 29],
    ["150 small definitions", userSkills(150, 10), MAX_LISTED_DEFINITIONS_PER_SOURCE],
    ["definitions within both bounds", userSkills(20, 100), 20],
  ])("%s: each source within its bounds, the rest left out with one warning", (_name, user, listedUser) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const registry = new SkillRegistry();
    registry.replaceBuiltInSkills(builtInSkills());
    registry.replaceUserSkills(user);
    for (let round = 0; round < 3; round++) {
      const listed = registry.listForPrompt();
      expect(listed.filter((s) => s.source === "user").map((s) => s.name)).toEqual(user.slice(0, listedUser).map((s) => s.name));
      expect(listed.filter((s) => s.source === "builtIn")).toHaveLength(builtInSkills().length);
    }
    if (listedUser === user.length) {
      expect(warn).not.toHaveBeenCalled();
    } else {
      expect(warn.mock.calls).toEqual([
        [
          `[skills] user 来源共有 ${user.length} 个定义,超过列出上限(100 个、30000 字符),系统提示里只列出前 ${listedUser} 个,其余未列出`,
        ],
      ]);
    }
    // What is left out can still be loaded by name.
    expect(registry.findByName(user[user.length - 1]!.name)).toBeDefined();
  });
});
