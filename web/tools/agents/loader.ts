// The user's sub-agent definitions: one Markdown file per definition, directly in the
// shared agents folder; the front matter holds the settings and the body is the
// system prompt. A bad file is logged and skipped; it never stops the others.
import { fs } from "../../platform";
import { parseFrontMatter } from "../skills/front_matter";
import { agentsFolder, baseNameOf, markdownFiles } from "../skills/folders";
import { capDefinitionList, capDefinitionText, oversizeReason } from "../skills/limits";
import { frontMatterList, frontMatterText } from "../skills/loader";
import { AGENT_EFFORTS, type AgentDefinition, type AgentEffort } from "./definitions";

export interface AgentLoaderOptions {
  /** The folder to read; the shared agents folder unless given. */
  folder?: () => Promise<string>;
}

export class AgentLoader {
  readonly #folder: () => Promise<string>;

  constructor(options: AgentLoaderOptions = {}) {
    this.#folder = options.folder ?? agentsFolder;
  }

  async loadAll(): Promise<AgentDefinition[]> {
    const agents: AgentDefinition[] = [];
    for (const file of await markdownFiles(await this.#folder())) {
      try {
        const agent = await this.loadOne(file.path, file.fileName);
        if (agent) agents.push(agent);
      } catch (err) {
        console.warn(`[AgentLoader] 加载失败 ${file.path}:`, err);
      }
    }
    return agents;
  }

  async loadOne(filePath: string, fileName: string): Promise<AgentDefinition | null> {
    const oversize = await oversizeReason(filePath);
    if (oversize !== null) {
      console.warn(`[AgentLoader] ${baseNameOf(fileName)} ${oversize},跳过`);
      return null;
    }
    let text: string;
    try {
      text = await fs.readTextFile(filePath);
    } catch (err) {
      console.warn(`[AgentLoader] read 失败 ${filePath}:`, err);
      return null;
    }
    return agentFromText(text, fileName);
  }
}

/** The definition a file's text describes, or none (with its warning) without a description. */
export function agentFromText(text: string, fileName: string): AgentDefinition | null {
  const { frontmatter, body } = parseFrontMatter(text);
  const baseName = baseNameOf(fileName);
  const description = frontMatterText(frontmatter.description);
  if (description === "") {
    console.warn(`[AgentLoader] ${baseName} 缺 description,跳过`);
    return null;
  }
  const agent: AgentDefinition = {
    name: capDefinitionText(frontMatterText(frontmatter.name) || baseName),
    description: capDefinitionText(description),
    source: "user",
  };
  if (typeof frontmatter.when_to_use === "string") agent.whenToUse = capDefinitionText(frontmatter.when_to_use.trim());
  const systemPrompt = body.trim();
  if (systemPrompt !== "") agent.systemPrompt = systemPrompt;
  const allowed = frontMatterList(frontmatter.allowed_tools);
  if (allowed) agent.allowedTools = capDefinitionList(allowed);
  const disallowed = frontMatterList(frontmatter.disallowed_tools);
  // Never cut: a shortened list would allow what the definition forbids.
  if (disallowed) agent.disallowedTools = disallowed;
  const model = frontMatterText(frontmatter.model);
  if (model !== "") agent.model = model;
  const effort = typeof frontmatter.effort === "string" ? frontmatter.effort.trim().toLowerCase() : "";
  if ((AGENT_EFFORTS as readonly string[]).includes(effort)) agent.effort = effort as AgentEffort;
  // A step limit below one would end the run before its first step.
  if (typeof frontmatter.max_turns === "number" && Number.isInteger(frontmatter.max_turns) && frontmatter.max_turns >= 1) {
    agent.maxTurns = frontmatter.max_turns;
  }
  return agent;
}
