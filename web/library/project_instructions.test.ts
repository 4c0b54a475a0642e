import { beforeEach, describe, expect, it, vi } from "vitest";

const asked: unknown[][] = [];
let answer: { path: string; contents: string } | null = null;

vi.mock("../platform", () => ({
  fs: {
    findNearestTextFile: (...args: unknown[]) => {
      asked.push(args);
      return Promise.resolve(answer);
    },
    exists: () => Promise.reject(new Error("不应逐个检查")),
    readTextFile: () => Promise.reject(new Error("不应逐个读取")),
  },
  path: {
    join: () => Promise.reject(new Error("不应拼路径")),
    dirname: () => Promise.reject(new Error("不应取上级")),
  },
}));

const { loadProjectInstructions, PROJECT_INSTRUCTION_TRUNCATED_NOTE } = await import("./project_instructions");

describe("loadProjectInstructions, where it looks", () => {
  beforeEach(() => {
    asked.length = 0;
    answer = null;
  });

  it("asks the host once for the two names in the working folder and three folders above it", async () => {
    expect(await loadProjectInstructions("/a/b/c/d/e")).toBeNull();
    expect(asked).toEqual([["/a/b/c/d/e", ["KELVRO.md", "AGENTS.md"], 3]]);
  });

  it("hands the found text on within the limits", async () => {
    answer = { path: "/w/AGENTS.md", contents: "短" };
    expect(await loadProjectInstructions("/w")).toEqual({ path: "/w/AGENTS.md", content: "短", truncated: false });
    answer = { path: "/w/KELVRO.md", contents: Array.from({ length: 301 }, () => "行").join("\n") };
    const cut = await loadProjectInstructions("/w");
    expect(cut?.truncated).toBe(true);
    expect(cut?.content.endsWith(`\n\n${PROJECT_INSTRUCTION_TRUNCATED_NOTE}`)).toBe(true);
    expect(asked).toHaveLength(2);
  });
});
