// Skills: the registry and its layers, the user's skill files, the twelve built-in
// skills, and the `skill` and `install_skill` tools.
import type { SkillRegistry } from "./registry";
export { builtInSkills } from "./builtin_skills";
export { AGENTS_FOLDER, agentsFolder, SKILLS_FOLDER, skillsFolder } from "./folders";
export { parseFrontMatter, type FrontMatterValue, type ParsedFrontMatter } from "./front_matter";
export { frontMatterList, frontMatterText, SkillLoader, skillFromText } from "./loader";
export { getSharedSkillRegistry, SkillRegistry, type Skill, type SkillSource } from "./registry";
export {
  createInstallSkillTool,
  createSkillTool,
  frontMatterValue,
  INJECTION_PHRASES,
  MAX_SKILL_BODY_BYTES,
  renderSkill,
  SKILL_NAME_PATTERN,
  skillFileText,
  WARNING_WORDS,
  type InstallSkillDeps,
  type SkillFileFields,
} from "./skill_tools";

declare module "../../engine/shared_services" {
  interface SharedServiceTypes {
    /** The skills of the process: built-in, plugin and user layers. */
    skillRegistry: SkillRegistry;
  }
}
