// The skills the agent can load, in three layers: built in, from enabled plugins, and the
// user's own files. A later layer replaces a skill of the same name from an earlier one.
import { listingCutText, MAX_LISTED_CHARS_PER_SOURCE, MAX_LISTED_DEFINITIONS_PER_SOURCE } from "./limits";

export type SkillSource = "builtIn" | "plugin" | "user";

export interface Skill {
  name: string;
  description: string;
  /** The Markdown instructions, trimmed, with their placeholders. */
  body: string;
  whenToUse?: string;
  arguments?: string[];
  allowedTools?: string[];
  /** A model name; shown in the settings only. */
  model?: string;
  /** The largest result the skill asks for, when its file names one. */
  maxChars?: number;
  source: SkillSource;
}

export class SkillRegistry {
  #builtIn: readonly Skill[] = [];
  #plugin: readonly Skill[] = [];
  #user: readonly Skill[] = [];
  #lastCut = "";

  /** Built-in, then plugin, then user skills; a later one takes an earlier one's place. */
  listAll(): Skill[] {
    const byName = new Map<string, Skill>();
    for (const layer of [this.#builtIn, this.#plugin, this.#user]) {
      for (const skill of layer) byName.set(skill.name, skill);
    }
    return [...byName.values()];
  }

  findByName(name: string): Skill | undefined {
    return this.listAll().find((skill) => skill.name === name);
  }

  /**
   * The skills the system prompt lists: of each source at most
   * MAX_LISTED_DEFINITIONS_PER_SOURCE, within MAX_LISTED_CHARS_PER_SOURCE of listed text, in
   * order. The rest are left out, with one warning for each new listing that leaves any out.
   */
  listForPrompt(): Skill[] {
    const listed = new Set<Skill>();
    const cuts: string[] = [];
    const all = this.listAll();
    for (const source of ["builtIn", "plugin", "user"] as const) {
      const ofSource = all.filter((skill) => skill.source === source);
      let chars = 0;
      let count = 0;
      for (const skill of ofSource) {
        chars += listedChars(skill);
        if (count >= MAX_LISTED_DEFINITIONS_PER_SOURCE || chars > MAX_LISTED_CHARS_PER_SOURCE) break;
        listed.add(skill);
        count += 1;
      }
      if (count < ofSource.length) cuts.push(listingCutText(source, count, ofSource.length));
    }
    const warning = cuts.join(";");
    if (warning !== "" && warning !== this.#lastCut) console.warn(`[skills] ${warning}`);
    this.#lastCut = warning;
    return all.filter((skill) => listed.has(skill));
  }

  replaceBuiltInSkills(list: readonly Skill[]): void {
    this.#builtIn = [...list];
  }

  replacePluginSkills(list: readonly Skill[]): void {
    this.#plugin = [...list];
  }

  replaceUserSkills(list: readonly Skill[]): void {
    this.#user = [...list];
  }
}

/** The characters the prompt spends on a skill's listed fields. */
function listedChars(skill: Skill): number {
  const lists = [...(skill.arguments ?? []), ...(skill.allowedTools ?? [])];
  return skill.name.length + skill.description.length + (skill.whenToUse?.length ?? 0) + lists.reduce((n, item) => n + item.length + 2, 0);
}

let shared: SkillRegistry | null = null;

/** The one registry of the page, made on first use. */
export function getSharedSkillRegistry(): SkillRegistry {
  shared ??= new SkillRegistry();
  return shared;
}
