// The two background jobs of long-term memory, run after a clean turn: extraction
// asks a small model for short facts the user stated in the turn and saves them;
// consolidation, at most once a day and only with ten or more unpinned memories,
// asks it to merge and prune them and replaces them by the answer. Both send one
// user message without system prompt or tools, and store nothing as a message.
import { eq } from "drizzle-orm";
import { newAutoMemoryId, ONE_SHOT_IDS } from "../engine/ids";
import { contentToText, type ChatMessage } from "../engine/messages";
import type { AiProvider } from "../engine/stream_types";
import { DbHandle } from "../shell/db/handle";
import { appMeta } from "../shell/db/schema";
import type { MemoryRepo } from "./memory_repo";
import { isMemoryType, type MemoryRecord } from "./types";

export const MEMORY_JOB_MODEL = "deepseek-v4-flash";
export const CONSOLIDATION_TIME_KEY = "memory.last_consolidated_at";
export const CONSOLIDATION_INTERVAL_MS = 86_400_000;
export const CONSOLIDATION_MIN_UNPINNED = 10;
export const CONSOLIDATION_REQUEST_ID = "dream_user";

const MEMORY_TOOL_NAMES = new Set(["save_memory", "update_memory", "delete_memory"]);
const TRANSCRIPT_MAX_CHARS = 2000;
const TRANSCRIPT_MIN_CHARS = 30;
const FACTS_MAX = 5;
const FACT_MIN_CHARS = 5;
const FACT_NAME_MAX_CHARS = 60;
const ENTRY_NAME_MAX_CHARS = 120;

export type JobMemoryStore = Pick<MemoryRepo, "save" | "listAll" | "delete" | "newId">;
export interface JobEmbedder {
  scheduleEmbed(id: string): void;
}

export interface MemoryJobDeps {
  provider: AiProvider;
  repo: JobMemoryStore;
  embedder: JobEmbedder;
  model?: string;
}

/** The concatenated text chunks of one model answer. */
async function ask(provider: AiProvider, model: string, id: string, prompt: string): Promise<string> {
  let answer = "";
  const stream = provider.stream({ modelId: model, temperature: 0, messages: [{ id, role: "user", content: prompt }] });
  for await (const chunk of stream) {
    if (chunk.kind === "text") answer += chunk.text;
    else if (chunk.kind === "error") throw new Error(`${chunk.code}: ${chunk.message}`);
  }
  return answer;
}

/** The JSON array of an answer (a fenced block read like a bare one), or undefined. */
function answerArray(answer: string): unknown[] | undefined {
  let text = answer.trim();
  if (text.startsWith("```")) {
    const lineEnd = text.indexOf("\n");
    text = lineEnd < 0 ? "" : text.slice(lineEnd + 1);
    if (text.trimEnd().endsWith("```")) text = text.trimEnd().slice(0, -3);
    text = text.trim();
  }
  const start = text.indexOf("[");
  const end = text.lastIndexOf("]");
  if (start < 0 || end <= start) return undefined;
  try {
    const parsed: unknown = JSON.parse(text.slice(start, end + 1));
    return Array.isArray(parsed) ? parsed : undefined;
  } catch {
    return undefined;
  }
}

/** The facts of an extraction answer: its non-blank strings. */
export function readExtractionAnswer(answer: string): string[] {
  return (answerArray(answer) ?? []).filter((v): v is string => typeof v === "string" && v.trim() !== "");
}

export interface ConsolidatedEntry {
  name: string;
  type: string;
  content: string;
}

/** The entries of a consolidation answer: objects whose name, type and content are strings. */
export function readConsolidationAnswer(answer: string): ConsolidatedEntry[] {
  const out: ConsolidatedEntry[] = [];
  for (const v of answerArray(answer) ?? []) {
    if (typeof v !== "object" || v === null || Array.isArray(v)) continue;
    const { name, type, content } = v as Record<string, unknown>;
    if (typeof name === "string" && typeof type === "string" && typeof content === "string") out.push({ name, type, content });
  }
  return out;
}

const cut = (text: string, max: number) => Array.from(text).slice(0, max).join("");

/** The transcript of the turn's user and assistant messages, its last 2000 characters. */
export function extractionTranscript(messages: readonly ChatMessage[]): string {
  const lines: string[] = [];
  for (const m of messages) {
    const text = contentToText(m.content).trim();
    if (text === "") continue;
    lines.push(`${m.role === "user" ? "用户" : "AI"}: ${text}`, "");
  }
  const joined = lines.join("\n");
  return joined.length > TRANSCRIPT_MAX_CHARS ? joined.slice(joined.length - TRANSCRIPT_MAX_CHARS) : joined;
}

export function extractionPrompt(transcript: string): string {
  return [
    "根据以下用户与 AI 的对话,提取值得长期记住的事实。",
    "",
    "规则:",
    "1. 只提取用户明确表达或强烈暗示的个人偏好、项目背景、工作习惯、学生特点和重要约定。",
    "2. 每条一个简短句子(20 字以内)。",
    "3. 不要提取 AI 的回答内容、工具结果或通用知识。",
    "4. 没有值得记住的内容时,返回空数组 []。",
    "",
    '只输出一行合法 JSON 数组,不要有其他文字。示例:["用户喜欢简洁的回答","用户在做毕业论文"]',
    "",
    "── 对话内容 ──",
    transcript,
    "── 对话结束 ──",
    "",
    "JSON 数组:",
  ].join("\n");
}

export class MemoryExtractionService {
  readonly #deps: MemoryJobDeps;

  constructor(deps: MemoryJobDeps) {
    this.#deps = deps;
  }

  /** Saves the facts of the turn that starts at `recentBaseLen`; never throws. */
  async extractAndSave(messages: readonly ChatMessage[], recentBaseLen: number): Promise<void> {
    try {
      const recent = messages.slice(Math.max(0, recentBaseLen)).filter((m) => m.role === "user" || m.role === "assistant");
      if (recent.length === 0) return;
      // The model already took care of memory in this turn.
      if (recent.some((m) => m.role === "assistant" && m.toolCalls?.some((c) => MEMORY_TOOL_NAMES.has(c.name)))) return;
      const transcript = extractionTranscript(recent);
      if (transcript.trim().length < TRANSCRIPT_MIN_CHARS) return;
      const { provider, repo, embedder } = this.#deps;
      const facts = readExtractionAnswer(
        await ask(provider, this.#deps.model ?? MEMORY_JOB_MODEL, ONE_SHOT_IDS.memoryExtraction, extractionPrompt(transcript)),
      );
      for (const raw of facts.slice(0, FACTS_MAX)) {
        const fact = raw.trim();
        if (fact.length < FACT_MIN_CHARS) continue;
        const now = Date.now();
        const record: MemoryRecord = {
          id: newAutoMemoryId(),
          name: cut(fact, FACT_NAME_MAX_CHARS),
          description: "auto",
          type: "user",
          content: fact,
          pinned: false,
          createdAt: now,
          updatedAt: now,
          embedding: null,
          dim: null,
          embeddingModel: null,
          filePath: null,
        };
        await repo.save(record);
        embedder.scheduleEmbed(record.id);
      }
    } catch (err) {
      console.warn("[MemoryExtractionService] 提取失败:", err);
    }
  }
}

/** The numbered list of memories the consolidation prompt shows. */
export function consolidationList(list: readonly MemoryRecord[]): string {
  return list.map((m, i) => `[${i + 1}] name:${m.name} | type:${m.type}\ncontent:${m.content}`).join("\n\n");
}

export function consolidationPrompt(list: readonly MemoryRecord[]): string {
  return [
    "你是记忆整理助手。下面是用户的长期记忆,请去重、合并相似条目,整理成更精炼的一组。",
    "",
    "规则:",
    "1. 每个输出对象包含 name(简短标题,不超过 20 字)、type(user/student/class/subject/teaching/reference 之一)和 content(不超过 80 字)。",
    "2. 相似的记忆合并为一条。",
    "3. 删除过时、互相矛盾或没有价值的条目。",
    "4. 只输出一行合法 JSON 数组,不要有其他文字。",
    "",
    '示例:[{"name":"回答风格","type":"user","content":"用户偏好简洁、先给结论的回答"}]',
    "",
    "── 记忆列表 ──",
    consolidationList(list),
    "── 结束 ──",
    "",
    "JSON 数组:",
  ].join("\n");
}

/** The stored time of the last consolidation, as `app_meta` keeps it. */
export interface ConsolidationClock {
  read(): Promise<string | null>;
  write(value: string): Promise<void>;
}

export function appMetaClock(db: () => DbHandle = () => DbHandle): ConsolidationClock {
  return {
    async read() {
      const row = await db().select({ value: appMeta.value }).from(appMeta).where(eq(appMeta.key, CONSOLIDATION_TIME_KEY)).get();
      return row?.value ?? null;
    },
    async write(value) {
      const existing = await db().select({ key: appMeta.key }).from(appMeta).where(eq(appMeta.key, CONSOLIDATION_TIME_KEY)).get();
      if (existing) await db().update(appMeta).set({ value }).where(eq(appMeta.key, CONSOLIDATION_TIME_KEY));
      else await db().insert(appMeta).values({ key: CONSOLIDATION_TIME_KEY, value });
    },
  };
}

export class AutoDream {
  readonly #deps: MemoryJobDeps;
  readonly #clock: ConsolidationClock;

  constructor(deps: MemoryJobDeps & { clock?: ConsolidationClock }) {
    this.#deps = deps;
    this.#clock = deps.clock ?? appMetaClock();
  }

  async #lastRun(): Promise<number | null> {
    try {
      const value = await this.#clock.read();
      if (value === null || !/^-?\d+$/.test(value.trim())) return null;
      return Number(value.trim());
    } catch {
      return null;
    }
  }

  /**
   * Merges the unpinned memories when there are at least ten and the last run is
   * a day old. The merged entries are saved before the old ones are deleted, and
   * the time is written only after both: a failure on the way leaves duplicates,
   * never fewer memories. Never throws.
   */
  async maybeConsolidate(): Promise<void> {
    try {
      const { provider, repo, embedder } = this.#deps;
      const unpinned = (await repo.listAll()).filter((m) => !m.pinned);
      if (unpinned.length < CONSOLIDATION_MIN_UNPINNED) return;
      const last = await this.#lastRun();
      if (last !== null && Date.now() - last < CONSOLIDATION_INTERVAL_MS) return;
      const entries = readConsolidationAnswer(
        await ask(provider, this.#deps.model ?? MEMORY_JOB_MODEL, CONSOLIDATION_REQUEST_ID, consolidationPrompt(unpinned)),
      );
      if (entries.length === 0) return;
      const stamp = Date.now();
      for (const entry of entries) {
        const record: MemoryRecord = {
          id: repo.newId(),
          name: cut(entry.name, ENTRY_NAME_MAX_CHARS),
          description: "consolidated",
          type: isMemoryType(entry.type) ? entry.type : "user",
          content: entry.content,
          pinned: false,
          createdAt: stamp,
          updatedAt: stamp,
          embedding: null,
          dim: null,
          embeddingModel: null,
          filePath: null,
        };
        await repo.save(record);
        embedder.scheduleEmbed(record.id);
      }
      for (const old of unpinned) await repo.delete(old.id);
      await this.#clock.write(String(stamp));
      console.info(`[autoDream] 整理完成:${unpinned.length} → ${entries.length} 条记忆`);
    } catch (err) {
      console.warn("[autoDream] 整理失败:", err);
    }
  }
}
