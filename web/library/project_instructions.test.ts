import { beforeEach, describe, expect, it, vi } from "vitest";

const checked: string[] = [];
const parentsAsked: string[] = [];

vi.mock("../platform", () => ({
  fs: {
    exists: (p: string) => {
      checked.push(p);
      return Promise.resolve(false);
    },
    readTextFile: () => Promise.reject(new Error("不应读取")),
  },
  path: {
    join: (a: string, b: string) => Promise.resolve(a.endsWith("/") ? a + b : `${a}/${b}`),
    dirname: (p: string) => {
      parentsAsked.push(p);
      if (p === "/broken") return Promise.reject(new Error("dirname 失败"));
      return Promise.resolve(p.lastIndexOf("/") <= 0 ? "/" : p.slice(0, p.lastIndexOf("/")));
    },
  },
}));

const { loadProjectInstructions } = await import("./project_instructions");

describe("loadProjectInstructions, where it looks", () => {
  beforeEach(() => {
    checked.length = 0;
    parentsAsked.length = 0;
  });

  it.each<[string, string[]]>([
    ["/", ["/KELVRO.md", "/AGENTS.md"]],
    ["/a", ["/a/KELVRO.md", "/a/AGENTS.md", "/KELVRO.md", "/AGENTS.md"]],
    ["/broken", ["/broken/KELVRO.md", "/broken/AGENTS.md"]],
    ["/a/b/c/d/e", ["/a/b/c/d/e", "/a/b/c/d", "/a/b/c", "/a/b"].flatMap((f) => [`${f}/KELVRO.md`, `${f}/AGENTS.md`])],
  ])("from %s checks only its folders", async (workdir, expected) => {
    expect(await loadProjectInstructions(workdir)).toBeNull();
    expect(checked).toEqual(expected);
  });

  it("asks for no parent beyond the third", async () => {
    await loadProjectInstructions("/a/b/c/d/e");
    expect(parentsAsked).toEqual(["/a/b/c/d/e", "/a/b/c/d", "/a/b/c"]);
  });
});
