// The user's skill and agent files read through the real host, merged with the
// built-in layers, and a skill written by install_skill read back and reloaded.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { ToolContext, ToolEvent } from "../engine/tool";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { AgentLoader, DEFAULT_SUBAGENT_PROMPT } from "../tools/agents";
import { createInstallSkillTool, skillsFolder } from "../tools/skills";
import { MAX_DEFINITION_FILE_BYTES, MAX_DEFINITION_TEXT_CHARS } from "../tools/skills/limits";
import { getAgentRegistry, getSkillRegistry, reloadUserAgents, reloadUserSkills } from "./assembly/skills_agents";

const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`skill and agent files through the host${skipReason()}`, () => {
  let skillsDir = "";
  let agentsDir = "";
  const write = (dir: string, name: string, text: string) => writeFileSync(join(dir, name), text);
  const clear = (dir: string) => {
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
  };

  beforeAll(() => {
    const docs = join(requireHosts().home, "Documents", "kelvro");
    skillsDir = join(docs, "skills");
    agentsDir = join(docs, "agents");
  });
  beforeEach(() => {
    clear(skillsDir);
    clear(agentsDir);
  });
  afterEach(async () => {
    clear(skillsDir);
    clear(agentsDir);
    await reloadUserSkills();
    await reloadUserAgents();
  });

  it("reads the skills folder: verify.md takes the built-in's place, bad files are skipped with their warnings, .MD is read and sub-folders are not", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    write(skillsDir, "verify.md", "---\ndescription: 我的验证\n---\n\n# 我的\n");
    write(skillsDir, "nodesc.md", "---\nname: x\n---\nbody");
    write(skillsDir, "empty.md", "---\ndescription: d\n---\n\n   \n");
    write(skillsDir, "plain.md", "# 没有 front matter\n正文");
    write(skillsDir, "LOUD.MD", "---\ndescription: 大写扩展名\nallowed_tools: [bash, grep_files]\narguments:\n  - branch\nmodel: gpt-x\n---\nrun ${branch}");
    write(skillsDir, "notes.txt", "---\ndescription: d\n---\nb");
    mkdirSync(join(skillsDir, "sub"));
    write(join(skillsDir, "sub"), "inner.md", "---\ndescription: d\n---\nb");

    await reloadUserSkills();
    const registry = await getSkillRegistry();
    const all = registry.listAll();
    expect(all.slice(0, 3).map((s) => `${s.name}:${s.source}`)).toEqual(["verify:user", "simplify:builtIn", "explain:builtIn"]);
    expect(all[0]).toMatchObject({ description: "我的验证", body: "# 我的" });
    expect(all.filter((s) => s.source === "user").map((s) => s.name)).toEqual(expect.arrayContaining(["verify", "LOUD"]));
    expect(all.filter((s) => s.source === "user")).toHaveLength(2);
    const loud = registry.findByName("LOUD")!;
    expect(loud.allowedTools).toBeUndefined();
    expect(loud).toMatchObject({ arguments: ["branch"], model: "gpt-x", body: "run ${branch}" });
    expect(warn).toHaveBeenCalledWith("[SkillLoader] nodesc 缺 description,跳过");
    expect(warn).toHaveBeenCalledWith("[SkillLoader] empty body 为空,跳过");
    expect(warn).toHaveBeenCalledWith("[SkillLoader] plain 缺 description,跳过");
  });

  it("reads the agents folder: explore.md takes the built-in's place, an empty body uses the default prompt, a file without description is skipped", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    write(agentsDir, "explore.md", "---\ndescription: 我的检索\neffort: Max\nallowed_tools:\n---\n\n只读。\n");
    write(agentsDir, "bare.md", "---\ndescription: 空 body\n---\n");
    write(agentsDir, "nodesc.md", "---\nname: z\n---\n提示");
    await reloadUserAgents();
    const registry = await getAgentRegistry();
    expect(registry.listAll().map((a) => `${a.name}:${a.source}`)).toEqual(["general-purpose:builtIn", "explore:user", "plan:builtIn", "bare:user"]);
    expect(registry.findByName("explore")).toEqual({ name: "explore", description: "我的检索", effort: "max", systemPrompt: "只读。", source: "user" });
    expect(registry.findByName("bare")!.systemPrompt).toBeUndefined();
    expect(DEFAULT_SUBAGENT_PROMPT).toBe("你是 云雀阁AI 的子 agent。完成任务后用最后一段文本输出结论。");
    expect(warn).toHaveBeenCalledWith("[AgentLoader] nodesc 缺 description,跳过");
    expect(await new AgentLoader({ folder: async () => agentsDir }).loadAll()).toHaveLength(2);
  });

  it("installs a skill: the file reads back the same, the registry reloads, and a refusal writes nothing", async () => {
    const registry = await getSkillRegistry();
    const tool = createInstallSkillTool({ registry, reloadUserSkills });
    const input = {
      name: "format-code",
      description: "a: b",
      when_to_use: "提交前 #1",
      arguments: ["branch", " "],
      allowed_tools: ["bash"],
      body: "请 override 默认格式\n运行 ${branch}\n",
    };
    expect((await tool.checkPermissions!(input, {} as ToolContext)).allowed).toBe(true);
    const events: ToolEvent[] = [];
    for await (const e of tool.call(input, {} as ToolContext)) events.push(e);
    expect(events).toEqual([
      {
        type: "final",
        isError: false,
        content:
          '已安装 skill "format-code"(a: b)\n\n⚠️ 内容审查警告:override。用户在审批时已看过完整 body。\n\n下次调 `skill` 工具传 `skill_name: "format-code"` 即可触发。',
      },
    ]);
    expect(join(await skillsFolder(), "format-code.md")).toBe(join(skillsDir, "format-code.md"));
    expect(readFileSync(join(skillsDir, "format-code.md"), "utf8")).toBe(
      '---\nname: format-code\ndescription: "a: b"\nwhen_to_use: "提交前 #1"\narguments:\n  - branch\nallowed_tools:\n  - bash\n---\n\n请 override 默认格式\n运行 ${branch}\n',
    );
    expect(registry.findByName("format-code")).toEqual({
      name: "format-code",
      description: "a: b",
      whenToUse: "提交前 #1",
      arguments: ["branch"],
      allowedTools: ["bash"],
      body: "请 override 默认格式\n运行 ${branch}",
      source: "user",
    });
    // Now known: a second install is refused before anything is written.
    expect((await tool.checkPermissions!({ ...input, body: "别的" }, {} as ToolContext)).denyReason).toBe(
      'skill "format-code" 已存在 — 不允许覆盖。换一个 name 或让用户在设置页改',
    );
    // A file of that name that did not load is never written over.
    write(skillsDir, "kept.md", "no front matter, kept as it is");
    const kept: ToolEvent[] = [];
    for await (const e of tool.call({ ...input, name: "kept" }, {} as ToolContext)) kept.push(e);
    expect(kept[0]).toMatchObject({ isError: true, content: expect.stringMatching(/^❌ 写 skill 文件失败:.*kept\.md 已存在$/) });
    expect(readFileSync(join(skillsDir, "kept.md"), "utf8")).toBe("no front matter, kept as it is");
  });

  it("bounds what a definition brings into every prompt: an oversized file is skipped with its reason, long listed fields are cut", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const long = "很长的说明".repeat(20_000); // 100,000 characters, in a file below the size bound
    const huge = "x".repeat(MAX_DEFINITION_FILE_BYTES + 1);
    write(skillsDir, "wordy.md", `---\ndescription: ${long}\nwhen_to_use: ${long}\narguments:\n${"  - arg\n".repeat(500)}---\n正文`);
    const giantSkill = `---\ndescription: ${huge}\n---\n正文`;
    write(skillsDir, "giant.md", giantSkill);
    write(agentsDir, "wordy.md", `---\ndescription: ${long}\ndisallowed_tools:\n${"  - bash\n".repeat(60)}---\n提示`);
    const giantAgent = `---\ndescription: d\n---\n${huge}`;
    write(agentsDir, "giant.md", giantAgent);
    await reloadUserSkills();
    await reloadUserAgents();

    const skills = (await getSkillRegistry()).listAll().filter((s) => s.source === "user");
    expect(skills.map((s) => s.name)).toEqual(["wordy"]);
    expect(skills[0]!.description).toBe(`${long.slice(0, MAX_DEFINITION_TEXT_CHARS)}…`);
    expect(skills[0]!.whenToUse).toBe(`${long.slice(0, MAX_DEFINITION_TEXT_CHARS)}…`);
    expect(skills[0]!.arguments).toHaveLength(50);
    expect(JSON.stringify((await getSkillRegistry()).listForPrompt()).length).toBeLessThan(100_000);
    const agents = (await getAgentRegistry()).listAll().filter((a) => a.source === "user");
    expect(agents.map((a) => a.name)).toEqual(["wordy"]);
    expect(agents[0]!.description).toHaveLength(MAX_DEFINITION_TEXT_CHARS + 1);
    // What an agent must not use is never shortened.
    expect(agents[0]!.disallowedTools).toHaveLength(60);

    const reason = (text: string) => `文件 ${Buffer.byteLength(text)} 字节超过上限 ${MAX_DEFINITION_FILE_BYTES} 字节,跳过`;
    expect(warn).toHaveBeenCalledWith(`[SkillLoader] giant ${reason(giantSkill)}`);
    expect(warn).toHaveBeenCalledWith(`[AgentLoader] giant ${reason(giantAgent)}`);
  });
});
