// The system prompt of a chat turn: 26 named sections in a fixed order, each
// giving a text or nothing. The eighteen fixed texts and the user profile are
// computed once per composer and their non-empty result kept; the others
// (`cacheBreak`) follow every compose. A source that is not given (memory store,
// embedding client, agent, skill or MCP registry) leaves its section out.
import type { PromptContext, SystemPromptComposer as ComposerContract } from "../prompt_types";
import { getOutputStyleRegistry, type OutputStyle } from "./output_styles";
import {
  ACTIONS_WITH_CARE_SECTION,
  ATTACHMENT_USAGE_GUIDE_SECTION,
  BATCH_TASK_DOCTRINE_SECTION,
  CITATION_USAGE_GUIDE_SECTION,
  CYBER_SAFETY_SECTION,
  DEFAULT_APP_VERSION,
  DEFAULT_MODEL_ID,
  ENV_HEADING,
  ETIQUETTE_SECTION,
  FAITHFUL_REPORTING_SECTION,
  IDENTITY_SECTION,
  LANGUAGE_BLOCK_EN,
  LANGUAGE_BLOCK_ZH,
  LANGUAGE_HEADING,
  MCP_CONVENTIONS,
  MCP_HEADING,
  MEMORY_HEADING,
  MEMORY_INTRO,
  MEMORY_USAGE_GUIDE_SECTION,
  MERMAID_USAGE_GUIDE_SECTION,
  SAFETY_SECTION,
  SESSION_GUIDANCE_SECTION,
  SKILLS_HEADING,
  SKILLS_INTRO,
  SUBAGENTS_HEADING,
  SUBAGENTS_INTRO,
  SYSTEM_MECHANICS_SECTION,
  TASK_DOCTRINE_SECTION,
  TASKS_CLOSING,
  TASKS_HEADING,
  TONE_AND_STYLE_SECTION,
  TOOL_RESULT_SUMMARY_SECTION,
  TOOL_USE_MECHANICS_SECTION,
  UNKNOWN_VALUE,
  USER_PROFILE_HEADING,
  WORKSPACE_PATHS_GUIDE_SECTION,
} from "./sections";

/** A memory as the recall section prints it. */
export interface PromptMemory {
  id: string;
  name: string;
  type: string;
  description: string;
  content: string;
  pinned: boolean;
}

/** What recall needs of the memory store. */
export interface MemoryRecallSource {
  /** The pinned memories, newest first. */
  listPinned(): Promise<readonly PromptMemory[]>;
  /** Up to `k` nearest memories, best first. */
  vectorSearch(vector: ArrayLike<number>, k: number): Promise<readonly { memory: PromptMemory; score: number }[]>;
  /** The `limit` newest memories, newest first. */
  listRecent(limit: number): Promise<readonly PromptMemory[]>;
}

/** What recall needs of the embedding client. */
export interface EmbeddingSource {
  /** `once`: one request, no retries (for what may go without the vectors). */
  embedBatch(texts: string[], options?: { once?: boolean }): Promise<{ vectors: readonly ArrayLike<number>[] }>;
}

export interface PromptAgentEntry {
  name: string;
  description: string;
  whenToUse?: string;
}

export interface PromptSkillEntry {
  name: string;
  description: string;
  whenToUse?: string;
  arguments?: readonly string[];
  allowedTools?: readonly string[];
}

export interface PromptMcpEntry {
  name: string;
  toolCount: number;
  description?: string;
}

/** A registry that lists its entries for the system prompt. */
export interface PromptListSource<T> {
  listForPrompt(): readonly T[] | Promise<readonly T[]>;
}

export interface PromptComposerSources {
  memoryRepo?: MemoryRecallSource;
  embeddingClient?: EmbeddingSource;
  agentRegistry?: PromptListSource<PromptAgentEntry>;
  skillRegistry?: PromptListSource<PromptSkillEntry>;
  mcpProvider?: PromptListSource<PromptMcpEntry>;
  /** The active output style; the process-wide registry when not given. */
  outputStyles?: { getActive(): OutputStyle };
}

type SectionText = string | null | undefined;

export interface PromptSection {
  name: string;
  compute(context: PromptContext): SectionText | Promise<SectionText>;
  /** Computed at every compose; without it the first non-empty result is kept. */
  cacheBreak: boolean;
}

/** Memories in the recall section at most. */
export const MEMORY_RECALL_LIMIT = 20;
/** Nearest memories asked of the vector search. */
export const MEMORY_SEARCH_K = 10;
/** Characters of a memory's content shown before it is cut. */
export const MEMORY_CONTENT_MAX_CHARS = 800;

const fixed = (name: string, text: string): PromptSection => ({ name, compute: () => text, cacheBreak: false });

/** Lines joined by "\n" with the trailing white space removed. */
const block = (lines: readonly string[]): string => lines.join("\n").trimEnd();

function userProfile(context: PromptContext): SectionText {
  const { userDisplayName: name, userRole: role } = context;
  if (!name && !role) return null;
  const lines = [USER_PROFILE_HEADING];
  if (name) lines.push(`- 称呼:${name}`);
  if (role) lines.push(`- 身份/角色:${role}`);
  return lines.join("\n");
}

function languageSection(context: PromptContext): string {
  return [LANGUAGE_HEADING, "", context.userLanguage === "en" ? LANGUAGE_BLOCK_EN : LANGUAGE_BLOCK_ZH].join("\n");
}

function tagged(tag: string, name: string, fields: readonly (readonly [string, string | undefined])[]): string[] {
  const lines = [`<${tag} name="${name}">`];
  for (const [key, value] of fields) if (value) lines.push(`${key}: ${value}`);
  lines.push(`</${tag}>`, "");
  return lines;
}

function joinedOrNone(names: readonly string[] | undefined): string | undefined {
  return names && names.length > 0 ? names.join(", ") : undefined;
}

async function subagentsSection(source: PromptListSource<PromptAgentEntry> | undefined): Promise<SectionText> {
  const agents = source ? await source.listForPrompt() : [];
  if (agents.length === 0) return null;
  const lines = [SUBAGENTS_HEADING, SUBAGENTS_INTRO, ""];
  for (const a of agents) {
    lines.push(...tagged("subagent", a.name, [["description", a.description], ["when_to_use", a.whenToUse]]));
  }
  return block(lines);
}

async function skillsSection(source: PromptListSource<PromptSkillEntry> | undefined): Promise<SectionText> {
  const skills = source ? await source.listForPrompt() : [];
  if (skills.length === 0) return null;
  const lines = [SKILLS_HEADING, SKILLS_INTRO, ""];
  for (const s of skills) {
    lines.push(
      ...tagged("skill", s.name, [
        ["description", s.description],
        ["when_to_use", s.whenToUse],
        ["arguments", joinedOrNone(s.arguments)],
        ["recommended_tools", joinedOrNone(s.allowedTools)],
      ]),
    );
  }
  return block(lines);
}

async function mcpSection(source: PromptListSource<PromptMcpEntry> | undefined): Promise<SectionText> {
  const servers = source ? await source.listForPrompt() : [];
  if (servers.length === 0) return null;
  const lines = servers.map((s) => `- \`${s.name}\`：${s.toolCount} 个工具${s.description ? `（${s.description}）` : ""}`);
  return [MCP_HEADING, "", ...lines, "", MCP_CONVENTIONS].join("\n");
}

function cutContent(content: string): string {
  const chars = Array.from(content);
  return chars.length > MEMORY_CONTENT_MAX_CHARS ? chars.slice(0, MEMORY_CONTENT_MAX_CHARS).join("") + "…" : content;
}

async function recalledMemories(
  repo: MemoryRecallSource,
  embedder: EmbeddingSource | undefined,
  message: string,
): Promise<PromptMemory[]> {
  const blank = message.trim() === "";
  // The message's embedding is asked for beside the pinned list: neither needs the other.
  let embedded: Promise<{ vectors: readonly ArrayLike<number>[] }> | null = null;
  if (!blank && embedder) {
    try {
      // Once only: the turn waits for the recall, and the client's retries of a service that is down
      // would hold it for a quarter of a minute before the model is even asked. Without the
      // vectors the section still has the pinned and newest memories.
      embedded = embedder.embedBatch([message], { once: true });
    } catch (err) {
      embedded = Promise.reject(err);
    }
    embedded.catch(() => undefined);
  }
  // The newest memories fill a section the recall leaves short. They are read beside the search,
  // not after it: the section's limit of them always suffices, whichever of them are pinned.
  let recent: Promise<readonly PromptMemory[]>;
  try {
    recent = repo.listRecent(MEMORY_RECALL_LIMIT);
  } catch (err) {
    recent = Promise.reject(err);
  }
  recent.catch(() => undefined);
  const pinned = [...(await repo.listPinned())];
  // An empty store has nothing to search: the turn does not wait for the embedding.
  if (pinned.length === 0 && (await recent.catch(() => null))?.length === 0) return [];
  let recalled: PromptMemory[] = [];
  // Pinned memories that fill the section leave no room for a recalled one: the store is not searched.
  if (embedded && pinned.length < MEMORY_RECALL_LIMIT) {
    try {
      const { vectors } = await embedded;
      const vector = vectors[0];
      if (vector) {
        const hits = await repo.vectorSearch(vector, MEMORY_SEARCH_K);
        recalled = hits.map((h) => h.memory).filter((m) => !m.pinned);
      }
    } catch (err) {
      console.warn("[prompt] 记忆召回失败,只用 pinned:", err);
      recalled = [];
    }
  }
  const candidates: PromptMemory[] = [];
  const seen = new Set<string>();
  const add = (m: PromptMemory) => {
    if (seen.has(m.id)) return;
    seen.add(m.id);
    candidates.push(m);
  };
  for (const m of pinned) add(m);
  for (const m of recalled) add(m);
  if (candidates.length < MEMORY_RECALL_LIMIT && (blank || recalled.length === 0)) {
    // The same rows that failed the recall may fail this read: the turn goes on with what it has.
    let newest: readonly PromptMemory[] = [];
    try {
      newest = await recent;
    } catch (err) {
      console.warn("[prompt] 读取记忆失败,本轮只用已有的:", err);
    }
    for (const m of newest) {
      if (candidates.length >= MEMORY_RECALL_LIMIT) break;
      add(m);
    }
  }
  return candidates.slice(0, MEMORY_RECALL_LIMIT);
}

/** The memories recalled for a user message. */
type Recall = (message: string) => Promise<PromptMemory[]>;

async function memorySection(sources: PromptComposerSources, recall: Recall, context: PromptContext): Promise<SectionText> {
  if (!sources.memoryRepo) return null;
  const memories = await recall(context.currentUserMessage ?? "");
  if (memories.length === 0) return null;
  const lines = [MEMORY_HEADING, MEMORY_INTRO, ""];
  for (const m of memories) {
    lines.push(
      `### [${m.name}] (type=${m.type}, id=${m.id})${m.pinned ? " 📌pinned" : ""}`,
      `description: ${m.description}`,
      cutContent(m.content),
      "",
    );
  }
  return block(lines);
}

/** The UTC date as YYYY-MM-DD. */
function utcDate(now: Date): string {
  return now.toISOString().slice(0, 10);
}

function envInfoSection(context: PromptContext): SectionText {
  const { platform, modelId, workdirPath } = context;
  if (!platform && !modelId && !workdirPath) return null;
  const lines = [
    ENV_HEADING,
    "",
    `- 平台：${platform || UNKNOWN_VALUE}`,
    `- Shell：${context.shell || UNKNOWN_VALUE}（用对应语法写命令）`,
    `- 对话工作目录：${workdirPath || UNKNOWN_VALUE}`,
    `- 当前日期：${utcDate(new Date())}`,
    `- 你跑在 云雀阁AI v${context.appVersion || DEFAULT_APP_VERSION}，使用 \`${modelId || DEFAULT_MODEL_ID}\` 模型`,
    `- 模型知识截止：${context.modelCutoff || UNKNOWN_VALUE}（更晚的信息请用 web_search 或调相关工具）`,
  ];
  const dev = context.devDirectory;
  if (dev) lines.push(`- 开发目录：${dev.name}（\`${dev.path}\`）`, "  Bash 工具默认 cwd 在此目录；Git 命令可调 `git_status` 工具");
  const space = context.currentSpace;
  if (space) {
    const count = typeof space.itemCount === "number" && Number.isFinite(space.itemCount) ? `（${space.itemCount} 份资料）` : "";
    lines.push(`- 当前资料库 Space：**${space.name}**${count}`);
  }
  const tasks = context.activeTasks ?? [];
  if (tasks.length > 0) {
    lines.push("", TASKS_HEADING, ...tasks.map((t, i) => `${i + 1}. [${t.status}] ${t.subject}`), TASKS_CLOSING);
  }
  const project = context.projectMdContent;
  if (project) lines.push("", `## 项目指令（${project.path}）`, "", project.content);
  return lines.join("\n");
}

/** The 26 sections in order, over the given sources (the memories recalled by `recall`). */
export function promptSections(
  sources: PromptComposerSources = {},
  recall: Recall = (message) => recalledMemories(sources.memoryRepo!, sources.embeddingClient, message),
): PromptSection[] {
  const styles = () => sources.outputStyles ?? getOutputStyleRegistry();
  return [
    fixed("identity", IDENTITY_SECTION),
    fixed("etiquette", ETIQUETTE_SECTION),
    fixed("safety", SAFETY_SECTION),
    fixed("cyber_safety", CYBER_SAFETY_SECTION),
    fixed("system_mechanics", SYSTEM_MECHANICS_SECTION),
    fixed("task_doctrine", TASK_DOCTRINE_SECTION),
    fixed("actions_with_care", ACTIONS_WITH_CARE_SECTION),
    fixed("faithful_reporting", FAITHFUL_REPORTING_SECTION),
    fixed("tool_use_mechanics", TOOL_USE_MECHANICS_SECTION),
    fixed("session_guidance", SESSION_GUIDANCE_SECTION),
    fixed("tool_result_summary", TOOL_RESULT_SUMMARY_SECTION),
    fixed("tone_and_style", TONE_AND_STYLE_SECTION),
    fixed("batch_task_doctrine", BATCH_TASK_DOCTRINE_SECTION),
    fixed("workspace_paths_guide", WORKSPACE_PATHS_GUIDE_SECTION),
    fixed("memory_usage_guide", MEMORY_USAGE_GUIDE_SECTION),
    fixed("citation_usage_guide", CITATION_USAGE_GUIDE_SECTION),
    fixed("attachment_usage_guide", ATTACHMENT_USAGE_GUIDE_SECTION),
    fixed("mermaid_usage_guide", MERMAID_USAGE_GUIDE_SECTION),
    { name: "user_profile", compute: userProfile, cacheBreak: false },
    { name: "output_style", compute: () => styles().getActive().body, cacheBreak: true },
    { name: "available_subagents", compute: () => subagentsSection(sources.agentRegistry), cacheBreak: true },
    { name: "available_skills", compute: () => skillsSection(sources.skillRegistry), cacheBreak: true },
    { name: "mcp_instructions", compute: () => mcpSection(sources.mcpProvider), cacheBreak: true },
    { name: "language", compute: languageSection, cacheBreak: true },
    { name: "memory", compute: (context) => memorySection(sources, recall, context), cacheBreak: true },
    { name: "env_info", compute: envInfoSection, cacheBreak: true },
  ];
}

/** The section names in order. */
export const PROMPT_SECTION_NAMES: readonly string[] = promptSections().map((s) => s.name);

export class SystemPromptComposer implements ComposerContract {
  private readonly sections: readonly PromptSection[];
  /** The kept results of the sections without `cacheBreak`. */
  private readonly cache = new Map<string, string>();
  /** The recall of each user message this composer was asked about: started once, awaited by the compose. */
  private readonly recalls = new Map<string, Promise<PromptMemory[]>>();

  constructor(private readonly sources: PromptComposerSources = {}) {
    this.sections = promptSections(sources, (message) => this.recall(message));
  }

  private recall(message: string): Promise<PromptMemory[]> {
    let recalled = this.recalls.get(message);
    if (!recalled) {
      recalled = recalledMemories(this.sources.memoryRepo!, this.sources.embeddingClient, message);
      this.recalls.set(message, recalled);
    }
    return recalled;
  }

  /** Starts the memory recall for the user's message, which needs nothing else of the turn, ahead of the compose. */
  prepare(userMessage: string): void {
    if (this.sources.memoryRepo) this.recall(userMessage).catch(() => undefined);
  }

  async compose(context: PromptContext): Promise<string[]> {
    const texts = await Promise.all(
      this.sections.map(async (section) => {
        const kept = this.cache.get(section.name);
        if (kept !== undefined) return kept;
        const text = await section.compute(context);
        if (!section.cacheBreak && text) this.cache.set(section.name, text);
        return text;
      }),
    );
    return texts.filter((t): t is string => typeof t === "string" && t !== "");
  }
}
