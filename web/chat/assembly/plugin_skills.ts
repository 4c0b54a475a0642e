// Plugin skills and output styles: read from the plugins that may run and handed to the
// skill registry (its plugin layer) and the output-style registry. The collectors load on
// first use.
import { getOutputStyleRegistry } from "../../engine/prompt/output_styles";
import { getSharedSkillRegistry } from "../../tools/skills/registry";

/** Reloads both; when either load fails it rejects with that error and neither registry changes. */
export async function reloadPluginSkills(): Promise<void> {
  const { loadPluginOutputStyles, loadPluginSkills } = await import("../../provision/plugins/collectors");
  const [skills, styles] = await Promise.all([loadPluginSkills(), loadPluginOutputStyles()]);
  getSharedSkillRegistry().replacePluginSkills(skills);
  getOutputStyleRegistry().replacePluginStyles(styles);
}
