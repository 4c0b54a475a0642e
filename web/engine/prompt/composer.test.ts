import { afterEach, describe, expect, it, vi } from "vitest";
import type { PromptContext } from "../prompt_types";
import {
  PROMPT_SECTION_NAMES,
  SystemPromptComposer,
  type EmbeddingSource,
  type MemoryRecallSource,
  type PromptComposerSources,
  type PromptMemory,
} from "./composer";
import { DEFAULT_OUTPUT_STYLE, OutputStyleRegistry, type StyleNameStorage } from "./output_styles";
import {
  ATTACHMENT_USAGE_GUIDE_SECTION,
  CYBER_SAFETY_SECTION,
  IDENTITY_SECTION,
  LANGUAGE_BLOCK_EN,
  LANGUAGE_BLOCK_ZH,
  MCP_CONVENTIONS,
  MEMORY_HEADING,
  MEMORY_INTRO,
  MERMAID_USAGE_GUIDE_SECTION,
  SAFETY_SECTION,
} from "./sections";

const BASE: PromptContext = { userId: "u1", platform: "Linux", modelId: "m1", workdirPath: "/w" };

function memoryStorage(initial: Record<string, string> = {}): StyleNameStorage {
  const values = new Map(Object.entries(initial));
  return { getItem: (k) => values.get(k) ?? null, setItem: (k, v) => void values.set(k, v) };
}

function styles(): OutputStyleRegistry {
  const storage = memoryStorage();
  return new OutputStyleRegistry(() => storage);
}

function composer(sources: PromptComposerSources = {}): SystemPromptComposer {
  return new SystemPromptComposer({ outputStyles: styles(), ...sources });
}

/** The section of the composed list that starts with the heading. */
function sectionStarting(texts: string[], heading: string): string | undefined {
  return texts.find((t) => t.startsWith(heading));
}

describe("SystemPromptComposer without sources", () => {
  it("names its 26 sections in order", () => {
    expect(PROMPT_SECTION_NAMES).toEqual([
      "identity",
      "etiquette",
      "safety",
      "cyber_safety",
      "system_mechanics",
      "task_doctrine",
      "actions_with_care",
      "faithful_reporting",
      "tool_use_mechanics",
      "session_guidance",
      "tool_result_summary",
      "tone_and_style",
      "batch_task_doctrine",
      "workspace_paths_guide",
      "memory_usage_guide",
      "citation_usage_guide",
      "attachment_usage_guide",
      "mermaid_usage_guide",
      "user_profile",
      "output_style",
      "available_subagents",
      "available_skills",
      "mcp_instructions",
      "language",
      "memory",
      "env_info",
    ]);
  });

  it.each([
    ["a platform", { platform: "Linux" }],
    ["a model", { modelId: "m1" }],
    ["a working folder", { workdirPath: "/w" }],
  ])("gives 21 texts when the context has %s", async (_label, fields) => {
    const texts = await composer().compose({ userId: "u", ...fields });
    expect(texts).toHaveLength(21);
    expect(texts[0]).toBe(IDENTITY_SECTION);
    expect(texts[2]).toBe(SAFETY_SECTION);
    expect(texts[3]).toBe(CYBER_SAFETY_SECTION);
    expect(texts[16]).toBe(ATTACHMENT_USAGE_GUIDE_SECTION);
    expect(texts[17]).toBe(MERMAID_USAGE_GUIDE_SECTION);
    expect(texts[18]).toBe(DEFAULT_OUTPUT_STYLE.body);
    expect(texts[19]).toBe(`## 语言偏好\n\n${LANGUAGE_BLOCK_ZH}`);
    expect(texts[20]).toMatch(/^## 当前运行环境\n\n- 平台：/);
  });

  it("leaves the environment out when platform, model and working folder are all missing", async () => {
    const texts = await composer().compose({ userId: "u", shell: "bash", appVersion: "1.0.0" });
    expect(texts).toHaveLength(20);
    expect(sectionStarting(texts, "## 当前运行环境")).toBeUndefined();
  });

  it.each([
    [undefined, LANGUAGE_BLOCK_ZH],
    ["zh" as const, LANGUAGE_BLOCK_ZH],
    ["en" as const, LANGUAGE_BLOCK_EN],
  ])("language %s gives its block", async (userLanguage, expected) => {
    const context: PromptContext = { ...BASE };
    if (userLanguage) context.userLanguage = userLanguage;
    const texts = await composer().compose(context);
    expect(sectionStarting(texts, "## 语言偏好")).toBe(`## 语言偏好\n\n${expected}`);
  });

  it("every fixed section from the fourth to the seventeenth opens with a level-two heading, the diagrams guide with a level-one heading", async () => {
    const texts = await composer().compose(BASE);
    for (const text of texts.slice(3, 17)) expect(text).toMatch(/^## \S/);
    expect(texts[17]).toMatch(/^# Diagrams \(Mermaid\)\n/);
    expect(texts[7]).toContain("## 完成前先验证");
    expect(texts[7]).toContain("**目标是准确的汇报，不是防御性的汇报。**");
  });
});

describe("the user profile", () => {
  it.each([
    [{}, undefined],
    [{ userDisplayName: "小王" }, "用户信息:\n- 称呼:小王"],
    [{ userRole: "研究员" }, "用户信息:\n- 身份/角色:研究员"],
    [{ userDisplayName: "小王", userRole: "研究员" }, "用户信息:\n- 称呼:小王\n- 身份/角色:研究员"],
  ])("%j gives %j", async (fields, expected) => {
    const texts = await composer().compose({ ...BASE, ...fields });
    expect(sectionStarting(texts, "用户信息:")).toBe(expected);
    expect(texts).toHaveLength(expected ? 22 : 21);
  });
});

describe("caching", () => {
  it("keeps the first non-empty profile for the composer's life and follows the output style at every compose", async () => {
    const registry = styles();
    registry.replacePluginStyles([{ name: "p:terse", description: "短", body: "## 极简", source: "p" }]);
    const c = new SystemPromptComposer({ outputStyles: registry });

    const first = await c.compose(BASE);
    expect(sectionStarting(first, "用户信息:")).toBeUndefined();
    const second = await c.compose({ ...BASE, userDisplayName: "甲" });
    expect(sectionStarting(second, "用户信息:")).toBe("用户信息:\n- 称呼:甲");
    expect(second).toContain(DEFAULT_OUTPUT_STYLE.body);

    registry.setActiveByName("p:terse");
    const third = await c.compose({ ...BASE, userDisplayName: "乙", userLanguage: "en" });
    expect(sectionStarting(third, "用户信息:")).toBe("用户信息:\n- 称呼:甲");
    expect(third).toContain("## 极简");
    expect(third).not.toContain(DEFAULT_OUTPUT_STYLE.body);
    expect(sectionStarting(third, "## 语言偏好")).toContain(LANGUAGE_BLOCK_EN);

    // A new composer (the next user message) sees the new profile.
    const fresh = await new SystemPromptComposer({ outputStyles: registry }).compose({ ...BASE, userDisplayName: "乙" });
    expect(sectionStarting(fresh, "用户信息:")).toBe("用户信息:\n- 称呼:乙");
  });
});

// ---------------------------------------------------------------------------
// Memory recall

function mem(i: number, fields: Partial<PromptMemory> = {}): PromptMemory {
  return { id: `mem_${i}`, name: `记忆${i}`, type: "preference", description: `描述${i}`, content: `内容${i}`, pinned: false, ...fields };
}

/** A small store: memories newest first, pinned ones flagged; the search answers the given ids. */
function memoryStore(all: PromptMemory[], searchIds: string[] = [], failSearch = false) {
  const calls = { listPinned: 0, vectorSearch: 0, listRecent: 0 };
  const repo: MemoryRecallSource = {
    listPinned: () => {
      calls.listPinned++;
      return Promise.resolve(all.filter((m) => m.pinned));
    },
    vectorSearch: (_vector, k) => {
      calls.vectorSearch++;
      if (failSearch) return Promise.reject(new Error("向量检索失败"));
      const hits = searchIds.map((id, n) => ({ memory: all.find((m) => m.id === id)!, score: 1 - n / 100 }));
      return Promise.resolve(hits.slice(0, k));
    },
    listRecent: (limit) => {
      calls.listRecent++;
      return Promise.resolve(all.slice(0, limit));
    },
  };
  return { repo, calls };
}

function embedder(): EmbeddingSource & { texts: string[][] } {
  const texts: string[][] = [];
  return {
    texts,
    embedBatch: (batch) => {
      texts.push(batch);
      return Promise.resolve({ vectors: batch.map(() => [0.1, 0.2]) });
    },
  };
}

/** The ids of the memories in the recall section, in order. */
async function recalledIds(sources: PromptComposerSources, message: string): Promise<string[] | null> {
  const texts = await composer(sources).compose({ ...BASE, currentUserMessage: message });
  const section = sectionStarting(texts, MEMORY_HEADING);
  if (!section) return null;
  return [...section.matchAll(/id=(mem_\d+)\)/g)].map((m) => m[1]!);
}

const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `mem_${from + i}`);

describe("memory recall", () => {
  afterEach(() => vi.restoreAllMocks());

  it("shows the first 20 of 25 pinned memories and searches no further", async () => {
    const all = Array.from({ length: 25 }, (_, i) => mem(i, { pinned: true }));
    const { repo, calls } = memoryStore(all, ["mem_0"]);
    const client = embedder();
    expect(await recalledIds({ memoryRepo: repo, embeddingClient: client }, "写作风格?")).toEqual(range(0, 20));
    expect(calls).toEqual({ listPinned: 1, vectorSearch: 0, listRecent: 1 });
  });

  it("asks for the message's embedding while the pinned list is still read, and puts the pinned ones first", async () => {
    const all = Array.from({ length: 10 }, (_, i) => mem(i, { pinned: i === 6 }));
    const { repo, calls } = memoryStore(all, ["mem_2", "mem_6"]);
    let answerPinned!: () => void;
    const held: MemoryRecallSource = {
      ...repo,
      listPinned: () => new Promise((resolve) => (answerPinned = () => resolve(repo.listPinned()))),
    };
    const client = embedder();
    const ids = recalledIds({ memoryRepo: held, embeddingClient: client }, "上次的报告");
    await vi.waitFor(() => expect(answerPinned).toBeTypeOf("function"));
    expect(client.texts).toEqual([["上次的报告"]]);
    expect(calls.vectorSearch).toBe(0);
    answerPinned();
    expect(await ids).toEqual(["mem_6", "mem_2"]);
  });

  it("reads the newest memories while the message's embedding is still asked for, and fills the section from them", async () => {
    const all = Array.from({ length: 30 }, (_, i) => mem(i, { pinned: i === 3 }));
    const { repo, calls } = memoryStore(all, []);
    let answerEmbedding!: () => void;
    const held: EmbeddingSource = {
      embedBatch: () => new Promise((resolve) => (answerEmbedding = () => resolve({ vectors: [[0.1, 0.2]] }))),
    };
    const ids = recalledIds({ memoryRepo: repo, embeddingClient: held }, "上次的报告");
    await vi.waitFor(() => expect(calls.listRecent).toBe(1));
    expect(answerEmbedding).toBeTypeOf("function");
    expect(calls.vectorSearch).toBe(0);
    answerEmbedding();
    expect(await ids).toEqual(["mem_3", ...range(0, 3), ...range(4, 20)]);
    expect(calls).toEqual({ listPinned: 1, vectorSearch: 1, listRecent: 1 });
  });

  it("fills a blank message with pinned first, then the full list, up to 20", async () => {
    const all = Array.from({ length: 30 }, (_, i) => mem(i, { pinned: i >= 10 && i < 13 }));
    const { repo, calls } = memoryStore(all, ["mem_20"]);
    const client = embedder();
    expect(await recalledIds({ memoryRepo: repo, embeddingClient: client }, "   ")).toEqual([
      "mem_10",
      "mem_11",
      "mem_12",
      ...range(0, 10),
      ...range(13, 20),
    ]);
    expect(client.texts).toEqual([]);
    expect(calls.vectorSearch).toBe(0);
  });

  it("puts recalled memories after the pinned ones, in search order, without a pinned hit twice and without filler", async () => {
    const all = Array.from({ length: 30 }, (_, i) => mem(i, { pinned: i < 2 }));
    const { repo } = memoryStore(all, ["mem_7", "mem_1", "mem_4"]);
    const client = embedder();
    expect(await recalledIds({ memoryRepo: repo, embeddingClient: client }, "上次的报告")).toEqual(["mem_0", "mem_1", "mem_7", "mem_4"]);
    expect(client.texts).toEqual([["上次的报告"]]);
  });

  it.each([
    ["a failing search", { fail: true, withEmbedder: true, failEmbedding: false }],
    ["a failing embedding", { fail: false, withEmbedder: true, failEmbedding: true }],
    ["no embedding client", { fail: false, withEmbedder: false, failEmbedding: false }],
  ])("with %s keeps the pinned ones and fills from the full list", async (_label, { fail, withEmbedder, failEmbedding }) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const all = Array.from({ length: 30 }, (_, i) => mem(i, { pinned: i === 5 }));
    const { repo } = memoryStore(all, ["mem_9"], fail);
    const sources: PromptComposerSources = { memoryRepo: repo };
    if (withEmbedder) sources.embeddingClient = failEmbedding ? { embedBatch: () => Promise.reject(new Error("嵌入失败")) } : embedder();
    expect(await recalledIds(sources, "问题")).toEqual(["mem_5", ...range(0, 5), ...range(6, 20)]);
  });

  it("keeps the pinned ones when the full list fails after a failed search", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const all = Array.from({ length: 5 }, (_, i) => mem(i, { pinned: i === 2 }));
    const { repo } = memoryStore(all, [], true);
    const broken: MemoryRecallSource = { ...repo, listRecent: () => Promise.reject(new Error("读库失败")) };
    expect(await recalledIds({ memoryRepo: broken, embeddingClient: embedder() }, "问题")).toEqual(["mem_2"]);
  });

  it("prints each memory with its fields, the pinned mark, and content cut at 800 characters", async () => {
    const long = "长".repeat(1000);
    const all = [mem(1, { pinned: true, content: long }), mem(2, { content: "  短内容  " })];
    const { repo } = memoryStore(all);
    const texts = await composer({ memoryRepo: repo }).compose({ ...BASE, currentUserMessage: "" });
    expect(sectionStarting(texts, MEMORY_HEADING)).toBe(
      [
        MEMORY_HEADING,
        MEMORY_INTRO,
        "",
        "### [记忆1] (type=preference, id=mem_1) 📌pinned",
        "description: 描述1",
        `${"长".repeat(800)}…`,
        "",
        "### [记忆2] (type=preference, id=mem_2)",
        "description: 描述2",
        "  短内容",
      ].join("\n"),
    );
  });

  it("recalls once for a message prepared ahead: the compose of that message takes the recall, another message recalls anew", async () => {
    const all = Array.from({ length: 10 }, (_, i) => mem(i, { pinned: i === 0 }));
    const { repo, calls } = memoryStore(all, ["mem_3"]);
    const client = embedder();
    const prepared = composer({ memoryRepo: repo, embeddingClient: client });
    prepared.prepare("上次的报告");
    expect(client.texts).toEqual([["上次的报告"]]);
    await vi.waitFor(() => expect(calls.vectorSearch).toBe(1));
    const section = (message: string) =>
      prepared.compose({ ...BASE, currentUserMessage: message }).then((texts) => sectionStarting(texts, MEMORY_HEADING));
    expect(await section("上次的报告")).toContain("id=mem_3)");
    expect(client.texts).toEqual([["上次的报告"]]);
    expect(calls).toEqual({ listPinned: 1, vectorSearch: 1, listRecent: 1 });
    await section("别的问题");
    expect(client.texts).toEqual([["上次的报告"], ["别的问题"]]);
  });

  it("a prepared recall that fails fails the compose of its message, and is no unhandled rejection before it", async () => {
    const broken: MemoryRecallSource = { ...memoryStore([]).repo, listPinned: () => Promise.reject(new Error("读库失败")) };
    const failingEmbedder: EmbeddingSource = { embedBatch: () => Promise.reject(new Error("嵌入失败")) };
    const prepared = composer({ memoryRepo: broken, embeddingClient: failingEmbedder });
    prepared.prepare("问题");
    await new Promise((resolve) => setTimeout(resolve, 0));
    await expect(prepared.compose({ ...BASE, currentUserMessage: "问题" })).rejects.toThrow("读库失败");
  });

  it("with an empty store, waits for no embedding and searches nothing", async () => {
    const { repo, calls } = memoryStore([]);
    const texts: string[][] = [];
    const never: EmbeddingSource = { embedBatch: (batch) => (texts.push(batch), new Promise(() => undefined)) };
    expect(await recalledIds({ memoryRepo: repo, embeddingClient: never }, "问题")).toBeNull();
    expect(texts).toEqual([["问题"]]);
    expect(calls).toEqual({ listPinned: 1, vectorSearch: 0, listRecent: 1 });
  });

  it("gives no section for an empty store, and a failing list fails the compose", async () => {
    expect(await recalledIds({ memoryRepo: memoryStore([]).repo }, "问题")).toBeNull();
    const broken: MemoryRecallSource = { ...memoryStore([]).repo, listPinned: () => Promise.reject(new Error("读库失败")) };
    await expect(composer({ memoryRepo: broken }).compose(BASE)).rejects.toThrow("读库失败");
  });
});

// ---------------------------------------------------------------------------
// The environment

async function envInfo(context: Omit<PromptContext, "userId">): Promise<string> {
  const texts = await composer().compose({ userId: "u", ...context });
  return sectionStarting(texts, "## 当前运行环境")!;
}

describe("env_info", () => {
  afterEach(() => vi.useRealTimers());

  it("reads the defaults for missing values and the UTC date at 01:00 in UTC+08:00", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-03-02T01:00:00+08:00"));
    expect(await envInfo({ workdirPath: "/w" })).toBe(
      [
        "## 当前运行环境",
        "",
        "- 平台：未知",
        "- Shell：未知（用对应语法写命令）",
        "- 对话工作目录：/w",
        "- 当前日期：2026-03-01",
        "- 你跑在 云雀阁AI v0.1.0，使用 `deepseek-v4-flash` 模型",
        "- 模型知识截止：未知（更晚的信息请用 web_search 或调相关工具）",
      ].join("\n"),
    );
    const full = await envInfo({ platform: "Linux", shell: "bash / zsh", appVersion: "0.2.3", modelId: "deepseek-v4-pro", modelCutoff: "2024 年中" });
    expect(full.split("\n").slice(2)).toEqual([
      "- 平台：Linux",
      "- Shell：bash / zsh（用对应语法写命令）",
      "- 对话工作目录：未知",
      "- 当前日期：2026-03-01",
      "- 你跑在 云雀阁AI v0.2.3，使用 `deepseek-v4-pro` 模型",
      "- 模型知识截止：2024 年中（更晚的信息请用 web_search 或调相关工具）",
    ]);
  });

  it.each<[string, Omit<PromptContext, "userId">, string[]]>([
    [
      "the development folder",
      { devDirectory: { name: "proj", path: "/home/u/proj" } },
      ["- 开发目录：proj（`/home/u/proj`）", "  Bash 工具默认 cwd 在此目录；Git 命令可调 `git_status` 工具"],
    ],
    ["a Space with its count", { currentSpace: { id: "space_1", name: "论文", itemCount: 12 } }, ["- 当前资料库 Space：**论文**（12 份资料）"]],
    ["a Space without count", { currentSpace: { id: "space_1", name: "论文" } }, ["- 当前资料库 Space：**论文**"]],
    [
      "the active tasks",
      {
        activeTasks: [
          { id: "task_1", subject: "读论文", status: "in_progress" },
          { id: "task_2", subject: "写总结", status: "pending" },
        ],
      },
      [
        "",
        "## 当前活跃任务（task_create 创建的待办）",
        "1. [in_progress] 读论文",
        "2. [pending] 写总结",
        '请呼应这些任务推进，完成时调 `task_update(id, status="completed")`。',
      ],
    ],
    [
      "the project instructions",
      { projectMdContent: { path: "/w/KELVRO.md", content: "# 规则\n用 pnpm" } },
      ["", "## 项目指令（/w/KELVRO.md）", "", "# 规则", "用 pnpm"],
    ],
  ])("appends %s after the six fixed lines", async (_label, fields, tail) => {
    const text = await envInfo({ workdirPath: "/w", ...fields });
    expect(text.split("\n").slice(8)).toEqual(tail);
  });

  it("keeps the blocks in order: development folder, Space, tasks, project instructions", async () => {
    const text = await envInfo({
      workdirPath: "/w",
      devDirectory: { name: "w", path: "/w" },
      currentSpace: { id: "s", name: "S", itemCount: 0 },
      activeTasks: [{ id: "t", subject: "T", status: "pending" }],
      projectMdContent: { path: "/w/AGENTS.md", content: "C" },
    });
    const at = (s: string) => text.indexOf(s);
    expect(at("- 开发目录")).toBeLessThan(at("- 当前资料库 Space：**S**（0 份资料）"));
    expect(at("- 当前资料库 Space")).toBeLessThan(at("## 当前活跃任务"));
    expect(at("## 当前活跃任务")).toBeLessThan(at("## 项目指令（/w/AGENTS.md）"));
    expect(text.endsWith("\n\nC")).toBe(true);
  });
});

// ---------------------------------------------------------------------------
// Registries

describe("sub-agents, skills and MCP servers", () => {
  it("lists two sub-agents with the optional line only where given", async () => {
    const agentRegistry = {
      listForPrompt: () => [
        { name: "explore", description: "只读调研", whenToUse: "需要大范围搜索时" },
        { name: "plan", description: "做计划" },
      ],
    };
    const texts = await composer({ agentRegistry }).compose(BASE);
    expect(sectionStarting(texts, "## 可用的子 agent")).toBe(
      [
        "## 可用的子 agent (供 agent 工具的 subagent_type 参数使用)",
        "调 agent 工具时,subagent_type 必须从下列名字中选一个。子 agent 在隔离上下文运行,完成后只把最后一段文本作为 tool_result 返回——中间步骤不污染本对话上下文。",
        "",
        '<subagent name="explore">',
        "description: 只读调研",
        "when_to_use: 需要大范围搜索时",
        "</subagent>",
        "",
        '<subagent name="plan">',
        "description: 做计划",
        "</subagent>",
      ].join("\n"),
    );
    expect(texts).toHaveLength(22);
    expect(texts.indexOf(DEFAULT_OUTPUT_STYLE.body)).toBe(texts.findIndex((t) => t.startsWith("## 可用的子 agent")) - 1);
  });

  it("lists two skills with arguments and recommended tools only where declared", async () => {
    const skillRegistry = {
      listForPrompt: () =>
        Promise.resolve([
          { name: "weekly", description: "写周报", whenToUse: "用户要周报", arguments: ["week", "team"], allowedTools: ["read_file", "bash"] },
          { name: "plain", description: "普通", arguments: [], allowedTools: [] },
        ]),
    };
    const texts = await composer({ skillRegistry }).compose(BASE);
    expect(sectionStarting(texts, "## 可用的 skill")).toBe(
      [
        "## 可用的 skill (供 skill 工具的 skill_name 参数使用)",
        "skill 是用户定义的工作流模板。当你看到用户的请求匹配某 skill 的description / when_to_use,调 skill 工具加载它,按返回的指令推进任务。",
        "",
        '<skill name="weekly">',
        "description: 写周报",
        "when_to_use: 用户要周报",
        "arguments: week, team",
        "recommended_tools: read_file, bash",
        "</skill>",
        "",
        '<skill name="plain">',
        "description: 普通",
        "</skill>",
      ].join("\n"),
    );
  });

  it("lists the connected MCP servers inside the MCP text", async () => {
    const mcpProvider = {
      listForPrompt: () => [
        { name: "github", toolCount: 12 },
        { name: "files", toolCount: 3, description: "本地文件" },
      ],
    };
    const texts = await composer({ mcpProvider }).compose(BASE);
    expect(sectionStarting(texts, "## 当前连接的 MCP 扩展")).toBe(
      ["## 当前连接的 MCP 扩展", "", "- `github`：12 个工具", "- `files`：3 个工具（本地文件）", "", MCP_CONVENTIONS].join("\n"),
    );
    expect(MCP_CONVENTIONS).toContain("`mcp__{server}__{tool}`");
    expect(MCP_CONVENTIONS).toContain("`isDestructive=true`");
    expect(MCP_CONVENTIONS).toContain("设置 → MCP 扩展");
  });

  it("gives no section for empty registries, and a failing registry fails the compose", async () => {
    const empty = { listForPrompt: () => [] };
    const texts = await composer({ agentRegistry: empty, skillRegistry: empty, mcpProvider: empty }).compose(BASE);
    expect(texts).toHaveLength(21);
    const failing = { listForPrompt: () => Promise.reject(new Error("registry 坏了")) };
    await expect(composer({ skillRegistry: failing }).compose(BASE)).rejects.toThrow("registry 坏了");
  });
});
