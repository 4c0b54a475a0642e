// The user's own skills: one Markdown file per skill, directly in the shared skills
// folder, with an optional front matter (name, description, when_to_use, arguments,
// allowed_tools, model) and the instructions as body. A bad file is logged and
// skipped; it never stops the others.
import { fs } from "../../platform";
import { parseFrontMatter, type FrontMatterValue } from "./front_matter";
import { baseNameOf, markdownFiles, skillsFolder } from "./folders";
import { capDefinitionList, capDefinitionText, oversizeReason } from "./limits";
import type { Skill } from "./registry";

/** A scalar front-matter value as trimmed text; "" for none and for lists. */
export function frontMatterText(value: FrontMatterValue | undefined): string {
  if (typeof value === "string") return value.trim();
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return "";
}

/** A block list as trimmed texts without empty items; none when the value is no list. */
export function frontMatterList(value: FrontMatterValue | undefined): string[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value.map((item) => String(item).trim()).filter((item) => item !== "");
}

export interface SkillLoaderOptions {
  /** The folder to read; the shared skills folder unless given. */
  folder?: () => Promise<string>;
}

export class SkillLoader {
  readonly #folder: () => Promise<string>;

  constructor(options: SkillLoaderOptions = {}) {
    this.#folder = options.folder ?? skillsFolder;
  }

  /** Every ".md" file of the folder, in folder order. */
  async loadAll(): Promise<Skill[]> {
    const skills: Skill[] = [];
    for (const file of await markdownFiles(await this.#folder())) {
      try {
        const skill = await this.loadOne(file.path, file.fileName);
        if (skill) skills.push(skill);
      } catch (err) {
        console.warn(`[SkillLoader] 加载失败 ${file.path}:`, err);
      }
    }
    return skills;
  }

  async loadOne(filePath: string, fileName: string): Promise<Skill | null> {
    const oversize = await oversizeReason(filePath);
    if (oversize !== null) {
      console.warn(`[SkillLoader] ${baseNameOf(fileName)} ${oversize},跳过`);
      return null;
    }
    let text: string;
    try {
      text = await fs.readTextFile(filePath);
    } catch (err) {
      console.warn(`[SkillLoader] read 失败 ${filePath}:`, err);
      return null;
    }
    return skillFromText(text, fileName);
  }
}

/** The skill a file's text describes, or none (with its warning) when it lacks a description or a body. */
export function skillFromText(text: string, fileName: string): Skill | null {
  const { frontmatter, body } = parseFrontMatter(text);
  const baseName = baseNameOf(fileName);
  const description = frontMatterText(frontmatter.description);
  if (description === "") {
    console.warn(`[SkillLoader] ${baseName} 缺 description,跳过`);
    return null;
  }
  const trimmedBody = body.trim();
  if (trimmedBody === "") {
    console.warn(`[SkillLoader] ${baseName} body 为空,跳过`);
    return null;
  }
  const skill: Skill = {
    name: capDefinitionText(frontMatterText(frontmatter.name) || baseName),
    description: capDefinitionText(description),
    body: trimmedBody,
    source: "user",
  };
  if (typeof frontmatter.when_to_use === "string") skill.whenToUse = capDefinitionText(frontmatter.when_to_use.trim());
  const args = frontMatterList(frontmatter.arguments);
  if (args) skill.arguments = capDefinitionList(args);
  const allowedTools = frontMatterList(frontmatter.allowed_tools);
  if (allowedTools) skill.allowedTools = capDefinitionList(allowedTools);
  const model = frontMatterText(frontmatter.model);
  if (model !== "") skill.model = model;
  return skill;
}
