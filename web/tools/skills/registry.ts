// The skills the agent can load, in three layers: built in, from enabled plugins, and the
// user's own files. A later layer replaces a skill of the same name from an earlier one.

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

  listForPrompt(): Skill[] {
    return this.listAll();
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

let shared: SkillRegistry | null = null;

/** The one registry of the page, made on first use. */
export function getSharedSkillRegistry(): SkillRegistry {
  shared ??= new SkillRegistry();
  return shared;
}
