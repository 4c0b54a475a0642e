// The chat module's skills and sub-agents: the skill registry (built-in skills at
// load, user skills loaded once on first use and again on demand), the agent
// registry with the user's definitions, the background-task list's persistence in
// `app_meta` with its one-time restore, the shared `request_upload` tool, and the
// rows of `request_upload`, `skill`, `install_skill`, `agent` and `read_async_task`.
import { eq } from "drizzle-orm";
import { conversationDb } from "../../engine/conversation_db";
import { registerOneTimeLoad, registerSharedService, runOneTimeLoad, sharedService } from "../../engine/shared_services";
import { registerToolRow } from "../../engine/tool_table";
import { appMeta } from "../../shell/db/schema";
import type { AsyncAgentTaskList } from "../../tools/background";
import { AgentLoader, AgentRegistry, createAgentTool, createReadAsyncTaskTool, SubAgentRunner, type AgentTool } from "../../tools/agents";
import { builtInSkills, createInstallSkillTool, createSkillTool, getSharedSkillRegistry, SkillLoader, type SkillRegistry } from "../../tools/skills";
import { createRequestUploadTool, type RequestUploadTool } from "../../tools/upload_request";
import { getLibraryImporter, getLibraryRepo } from "../../library/library_services";
import { getAsyncAgentTaskList } from "./task_tools";

/** The `app_meta` key of the background-task snapshot. */
export const ASYNC_AGENT_TASKS_KEY = "async_agent_tasks_v1";

// The first load of each kind, so that the getters can wait for one a turn started.
let userSkillsLoad: Promise<void> | null = null;
let userAgentsLoad: Promise<void> | null = null;

function skillRegistry(): SkillRegistry {
  const registry = sharedService("skillRegistry");
  if (!registry) throw new Error("SkillRegistry 未注册");
  return registry;
}

function agentRegistry(): AgentRegistry {
  const registry = sharedService("agentRegistry");
  if (!registry) throw new Error("AgentRegistry 未注册");
  return registry;
}

/** Loads all user skills again into the skill registry. */
export async function reloadUserSkills(): Promise<void> {
  const skills = await new SkillLoader().loadAll();
  skillRegistry().replaceUserSkills(skills);
  if (skills.length > 0) console.info(`[chat] 加载 ${skills.length} 个 user skill:`, skills.map((s) => s.name).join(", "));
}

/** Loads all user agents again into the agent registry. */
export async function reloadUserAgents(): Promise<void> {
  const agents = await new AgentLoader().loadAll();
  agentRegistry().replaceUserAgents(agents);
  if (agents.length > 0) console.info(`[chat] 加载 ${agents.length} 个 user agent:`, agents.map((a) => a.name).join(", "));
}

/** The skill registry, after the user skills were loaded once. */
export async function getSkillRegistry(): Promise<SkillRegistry> {
  await runOneTimeLoad("userSkills");
  await userSkillsLoad?.catch(() => {});
  return skillRegistry();
}

/** The agent registry, after the user agents were loaded once. */
export async function getAgentRegistry(): Promise<AgentRegistry> {
  await runOneTimeLoad("userAgents");
  await userAgentsLoad?.catch(() => {});
  return agentRegistry();
}

// ---------------------------------------------------------------------------
// Background tasks in app_meta

/** Reads the stored snapshot; none when the row is missing or holds no list. */
export async function readStoredTasks(): Promise<unknown[] | null> {
  const row = await conversationDb().select({ value: appMeta.value }).from(appMeta).where(eq(appMeta.key, ASYNC_AGENT_TASKS_KEY)).get();
  if (!row) return null;
  const parsed: unknown = JSON.parse(row.value);
  return Array.isArray(parsed) ? parsed : null;
}

async function writeSnapshot(list: AsyncAgentTaskList): Promise<void> {
  const value = JSON.stringify(list.snapshot());
  await conversationDb()
    .insert(appMeta)
    .values({ key: ASYNC_AGENT_TASKS_KEY, value })
    .onConflictDoUpdate({ target: appMeta.key, set: { value } });
}

/** Writes the list's snapshot on every change, one write after the other, so the last change is what stays. */
export function persistAsyncAgentTasks(list: AsyncAgentTaskList): () => void {
  let chain: Promise<void> = Promise.resolve();
  return list.subscribe(() => {
    chain = chain.then(() => writeSnapshot(list)).catch((err: unknown) => console.warn("[AsyncAgentTaskList] 持久化失败:", err));
  });
}

/** Puts the stored tasks back into the list (once per process, by the one-time load). */
export async function restoreAsyncAgentTasks(list: AsyncAgentTaskList): Promise<void> {
  const stored = await readStoredTasks();
  if (!stored || stored.length === 0) return;
  list.restoreFromSnapshot(stored);
  console.info(`[AsyncAgentTaskList] 恢复 ${stored.length} 条历史后台任务`);
}

// ---------------------------------------------------------------------------

/** Registers the services, loads and rows of this module; a fresh process does this once, tests after a reset again. */
export function registerSkillAgentServices(): void {
  userSkillsLoad = null;
  userAgentsLoad = null;
  registerSharedService("skillRegistry", () => {
    const registry = getSharedSkillRegistry();
    registry.replaceBuiltInSkills(builtInSkills());
    return registry;
  });
  registerSharedService("agentRegistry", () => new AgentRegistry());
  registerOneTimeLoad("userSkills", {
    run: () => (userSkillsLoad = reloadUserSkills()),
    failureLog: "[chat] skill 加载失败,跳过:",
  });
  registerOneTimeLoad("userAgents", {
    run: () => (userAgentsLoad = reloadUserAgents()),
    failureLog: "[chat] user agent 加载失败,跳过:",
  });
  const tasks = sharedService("asyncAgentTaskList");
  if (tasks) {
    persistAsyncAgentTasks(tasks);
    registerOneTimeLoad("backgroundTasks", {
      run: () => restoreAsyncAgentTasks(tasks),
      failureLog: "[AsyncAgentTaskList] 恢复失败,跳过:",
    });
  }
}

registerSkillAgentServices();

registerToolRow("skill", { build: () => [createSkillTool(skillRegistry())] });
registerToolRow("install_skill", {
  asksApproval: true,
  build: () => [createInstallSkillTool({ registry: skillRegistry(), reloadUserSkills })],
});
registerToolRow("agent", {
  build: (deps) => [createAgentTool(agentRegistry(), { parentModel: deps.chatModel })],
  attach(built, engine, currentTools) {
    const tool = built[0] as AgentTool;
    tool.setRunner(new SubAgentRunner(engine, currentTools));
    tool.setTaskList(getAsyncAgentTaskList());
  },
});
registerToolRow("read_async_task", { build: () => [createReadAsyncTaskTool(getAsyncAgentTaskList())] });

// ---------------------------------------------------------------------------
// request_upload: one tool per process over the library's importer, made on first use.

export function registerRequestUploadTool(): void {
  registerSharedService("requestUploadTool", () =>
    createRequestUploadTool({
      ensureDefaultSpace: async () => (await getLibraryRepo().ensureDefaultSpace()).id,
      importOne: ({ absPath, fileName, spaceId }) => getLibraryImporter().importOne({ absPath, fileName, targetSpaceId: spaceId }),
    }),
  );
}

/** The shared `request_upload` tool, created on first use. */
export function getRequestUploadTool(): RequestUploadTool {
  const tool = sharedService("requestUploadTool");
  if (!tool) throw new Error("request_upload 未注册");
  return tool;
}

registerRequestUploadTool();
registerToolRow("request_upload", { build: () => [getRequestUploadTool()] });
