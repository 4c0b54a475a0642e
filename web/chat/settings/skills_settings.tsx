// The "技能" section of the settings page: every skill the agent can load (built-in,
// from plugins and the user's own files in kelvro/skills), with a button that opens
// the skills folder and one that reads the user's files again.
import { Sparkles } from "lucide-react";
import { useEffect, useState } from "react";
import { EmptyState } from "../../shell/kit/empty_state";
import { Badge, SettingsCard } from "../../shell/kit/settings_primitives";
import { toast } from "../../shell/kit/toast";
import { skillsFolder, type Skill } from "../../tools/skills";
import { errorMessage } from "../open_folder";
import { getSkillRegistry, reloadUserSkills } from "../assembly/skills_agents";
import { FolderButton, ReloadButton, useReload } from "./skill_agent_controls";

export function SkillsSettings() {
  const [skills, setSkills] = useState<Skill[] | null>(null);
  const list = async () => setSkills((await getSkillRegistry()).listAll());
  const [busy, reload] = useReload(async () => {
    await reloadUserSkills();
    await list();
  });
  useEffect(() => {
    let live = true;
    getSkillRegistry()
      .then((registry) => live && setSkills(registry.listAll()))
      .catch((err: unknown) => toast.error(`读取 skill 失败：${errorMessage(err)}`));
    return () => {
      live = false;
    };
  }, []);

  return (
    <SettingsCard
      icon={<Sparkles className="h-4 w-4" aria-hidden="true" />}
      title="技能"
      subtitle="用户在 kelvro/skills/*.md 写的复用工作流模板"
      trailing={
        <>
          <FolderButton label="打开 skills 文件夹" folder={skillsFolder} />
          <ReloadButton busy={busy} onClick={reload} />
        </>
      }
    >
      {skills !== null && skills.length === 0 ? (
        <EmptyState
          size="inline"
          icon={Sparkles}
          title="还没有 user skill"
          hint="在 kelvro/skills/ 目录里建一个 .md 文件，frontmatter 写 name / description / when_to_use，正文是 skill 指令模板。AI 触发对应场景时自动调用。"
        />
      ) : (
        <ul className="flex flex-col gap-2 py-3" aria-label="技能列表">
          {(skills ?? []).map((skill) => (
            <li key={skill.name} data-skill-name={skill.name} className="rounded-md border border-border px-3 py-2">
              <div className="flex items-center gap-2">
                <span className="text-sm font-semibold">{skill.name}</span>
                {skill.model && <Badge label={skill.model} />}
              </div>
              <div className="mt-0.5 text-xs text-muted-foreground">{skill.description}</div>
              {skill.arguments && skill.arguments.length > 0 && (
                <div className="mt-1 font-mono text-[11px] text-muted-foreground">args: {skill.arguments.join(", ")}</div>
              )}
            </li>
          ))}
        </ul>
      )}
    </SettingsCard>
  );
}
