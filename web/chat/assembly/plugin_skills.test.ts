import { beforeEach, describe, expect, it, vi } from "vitest";
import type { OutputStyle } from "../../engine/prompt/output_styles";
import type { Skill } from "../../tools/skills/registry";

const loads = vi.hoisted(() => ({
  skills: (): Promise<Skill[]> => Promise.resolve([]),
  styles: (): Promise<OutputStyle[]> => Promise.resolve([]),
}));
vi.mock("../../provision/plugins/collectors", () => ({
  loadPluginSkills: () => loads.skills(),
  loadPluginOutputStyles: () => loads.styles(),
}));

const { reloadPluginSkills } = await import("./plugin_skills");
const { getOutputStyleRegistry } = await import("../../engine/prompt/output_styles");
const { getSharedSkillRegistry } = await import("../../tools/skills/registry");

const skill: Skill = { name: "deploy", description: "部署", body: "b", source: "plugin" };
const style: OutputStyle = { name: "docs-kit:brief", description: "简报", body: "b", source: "docs-kit" };

beforeEach(() => {
  getSharedSkillRegistry().replacePluginSkills([]);
  getOutputStyleRegistry().replacePluginStyles([]);
});

describe("reloadPluginSkills", () => {
  it("hands the skills and the styles to their registries", async () => {
    loads.skills = () => Promise.resolve([skill]);
    loads.styles = () => Promise.resolve([style]);
    await reloadPluginSkills();
    expect(getSharedSkillRegistry().listAll()).toEqual([skill]);
    expect(getOutputStyleRegistry().listAll().map((s) => s.name)).toEqual(["default", "docs-kit:brief"]);
  });

  it("changes neither registry when one load fails", async () => {
    loads.skills = () => Promise.resolve([skill]);
    loads.styles = () => Promise.reject(new Error("目录读不了"));
    await expect(reloadPluginSkills()).rejects.toThrow("目录读不了");
    expect(getSharedSkillRegistry().listAll()).toEqual([]);
    expect(getOutputStyleRegistry().listAll().map((s) => s.name)).toEqual(["default"]);
  });
});
