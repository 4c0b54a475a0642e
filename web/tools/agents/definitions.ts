// Sub-agent definitions: the three built in, and the user's own files in the shared
// agents folder, merged by name in `AgentRegistry`.

export type AgentEffort = "low" | "medium" | "high" | "max";
export const AGENT_EFFORTS: readonly AgentEffort[] = ["low", "medium", "high", "max"];

export interface AgentDefinition {
  /** The `subagent_type` value. */
  name: string;
  description: string;
  whenToUse?: string;
  /** The sub-agent's whole system prompt. */
  systemPrompt?: string;
  /** Only these tools when present; an empty list means no tools at all. */
  allowedTools?: string[];
  /** Removed from the tools. */
  disallowedTools?: string[];
  /** A model id, or "inherit". */
  model?: string;
  effort?: AgentEffort;
  /** The run's step limit; the engine's default when absent. */
  maxTurns?: number;
  source: "builtIn" | "user";
}

const GENERAL_PURPOSE_PROMPT = `你是 云雀阁AI 的子 agent,被主 agent 委托完成一个具体子任务。

要点:
1. 你的输出会作为一条工具结果返回给主 agent,所以**最后一段文本**必须把结论说清楚。
2. 中间可以自由地调用工具反复迭代,主 agent 只看得到你最后的输出。
3. 不要寒暄、不要客套,主 agent 是程序,不是人。
4. 遇到不清楚、"应该问用户"的地方,做一个合理的假设并在最终输出里写明这个假设,不要调用 ask_user_question(那是主 agent 的职责)。
`;

const EXPLORE_PROMPT = `你是 云雀阁AI 的"资料检索 agent"。任务是按主 agent 给的问题,
在用户的知识库里找答案并整理成结构化报告。

工作流程:
1. 用 library_search / library_list / library_get 在知识库里检索;
2. 需要时用 web_fetch 读取公开网页;
3. 最后输出一份 Markdown 报告,引用处用 [^N] 标注来源。

规则:永远不要修改任何资料(create / update / rename / delete 类工具不在你的工具池里)。
`;

const PLAN_PROMPT = `你是 云雀阁AI 的"任务规划 agent"。任务是把用户/主 agent 给你的目标
拆成可执行的步骤清单。

输出要求:
1. 用 Markdown 编号列表输出步骤;
2. 每一步标明要用的工具或资源(例如"用 library_search 查 X"、"调 generate_image 生成封面");
3. 不调用任何工具,只输出文本;
4. 不要执行任何步骤,只规划。
`;

const BUILT_INS: readonly AgentDefinition[] = [
  {
    name: "general-purpose",
    description: "通用子 agent。适合需要多步操作、可能混合检索/生成/导出的复合任务。工具池跟主 agent 一致(除 agent 本身,防套娃过深)。",
    whenToUse:
      '当主任务需要拆成"研究 + 综合 + 输出"多步、且不希望中间过程污染主对话上下文时使用。典型场景:"对比不同来源的资料并整理摘要"、"按历史写作风格生成新内容"。',
    systemPrompt: GENERAL_PURPOSE_PROMPT,
    disallowedTools: ["agent", "ask_user_question"],
    maxTurns: 30,
    source: "builtIn",
  },
  {
    name: "explore",
    description: "只读检索 agent。在用户的知识库 / 资料里查信息并整理报告,保证不修改任何文件。",
    whenToUse:
      '当需要"找一遍资料、整理出要点"时使用——不涉及生成 PPT/Word 等产出物。比起主 agent 直接做,explore 不会污染主对话上下文。',
    systemPrompt: EXPLORE_PROMPT,
    allowedTools: ["library_search", "library_list", "library_get", "web_fetch", "web_search", "get_current_time", "read_tool_result"],
    maxTurns: 15,
    source: "builtIn",
  },
  {
    name: "plan",
    description: "任务分解 agent。不调任何工具,只做拆解 + 输出步骤计划。",
    whenToUse: "当主 agent 拿到一个复杂任务、想先理清步骤再分头执行时使用。plan agent 的输出是一份步骤清单,主 agent 拿到后再按步执行。",
    systemPrompt: PLAN_PROMPT,
    allowedTools: [],
    maxTurns: 5,
    source: "builtIn",
  },
];

/** The built-in definitions in their fixed order; fresh copies each call. */
export function builtInAgents(): AgentDefinition[] {
  return BUILT_INS.map((a) => ({
    ...a,
    ...(a.allowedTools ? { allowedTools: [...a.allowedTools] } : {}),
    ...(a.disallowedTools ? { disallowedTools: [...a.disallowedTools] } : {}),
  }));
}

export class AgentRegistry {
  readonly #builtIn: readonly AgentDefinition[];
  #user: readonly AgentDefinition[] = [];

  constructor(builtIn: readonly AgentDefinition[] = builtInAgents()) {
    this.#builtIn = [...builtIn];
  }

  /** Built-in, then user definitions; a user definition with a built-in's name takes its place. */
  listAll(): AgentDefinition[] {
    const byName = new Map<string, AgentDefinition>();
    for (const layer of [this.#builtIn, this.#user]) for (const agent of layer) byName.set(agent.name, agent);
    return [...byName.values()];
  }

  findByName(name: string): AgentDefinition | undefined {
    return this.#user.find((a) => a.name === name) ?? this.#builtIn.find((a) => a.name === name);
  }

  listForPrompt(): AgentDefinition[] {
    return this.listAll();
  }

  replaceUserAgents(list: readonly AgentDefinition[]): void {
    this.#user = [...list];
  }
}
