// The engine of one chat turn, assembled fresh around the process-wide services:
// a model provider, the prompt composer, the tool list in its fixed order, the
// permission service and the reminder bus. Nothing of an assembly is reused by
// the next turn except the shared services.
import { eq } from "drizzle-orm";
import { getApiClient } from "../shell/api/client";
import { getCurrentUser } from "../shell/auth/auth_store";
import { conversations } from "../shell/db/schema";
import type { ChatSettings } from "../shell/models/chat_settings";
import { SummaryCompactor } from "./compaction/summary_compactor";
import "./compaction/register";
import { conversationDb } from "./conversation_db";
import { QueryEngine, type QueryEngineOptions } from "./engine";
import type { ReminderBus, SystemPromptComposer } from "./prompt_types";
import { HttpAiProvider } from "./provider";
import { getModelCatalog, runOneTimeLoads, sharedService, startFirstTurnServices } from "./shared_services";
import type { AiProvider } from "./stream_types";
import type { TurnTaskRepository } from "./task_types";
import type { Tool } from "./tool";
import { buildFixedTools, createCurrentToolList, type TitleResolver, type ToolTableDeps } from "./tool_table";
import { makeBackendTransport } from "./transport";
import { chatTurnHooks, type ReminderSource } from "./turn_hooks";
import { DEFAULT_USER_ID, WorkdirLocator } from "./workdir";

export interface EngineAssembly {
  queryEngine: QueryEngine;
  promptComposer: SystemPromptComposer;
  locator: WorkdirLocator;
  /** None until a task repository is provided. */
  taskRepo: TurnTaskRepository | undefined;
  /** Settles once the tools know the conversation's title; it never rejects. */
  titleKnown: Promise<void>;
}

/** The title of a conversation without one, as the output tools name it. */
export const UNTITLED_CONVERSATION = "对话";

/** A composer with no sections: the turn's own base section stands alone. */
const NO_SECTIONS: SystemPromptComposer = { compose: () => [] };

/** The user id of a turn: the signed-in account's, or "default". */
export function turnUserId(): string {
  return getCurrentUser()?.id || DEFAULT_USER_ID;
}

/** A model provider over the backend's stream endpoint. */
export function newModelProvider(): AiProvider {
  return new HttpAiProvider({ transport: makeBackendTransport(getApiClient()) });
}

async function readTitle(conversationId: string): Promise<string> {
  const row = await conversationDb()
    .select({ title: conversations.title })
    .from(conversations)
    .where(eq(conversations.id, conversationId))
    .get();
  return row?.title || UNTITLED_CONVERSATION;
}

/** One source whose collect runs every source's at once and joins the results in source order. */
function reminderBusOf(sources: readonly ReminderSource[]): ReminderBus | undefined {
  if (sources.length === 0) return undefined;
  return {
    async collect(args) {
      const results = await Promise.all(sources.map((s) => s.collect(args)));
      return results.flat();
    },
  };
}

/**
 * The engine of one turn around the shared services. The memory recall for the user's
 * message starts at once, and the sidecar's tools are awaited only where the tools are built.
 */
export async function assembleEngine(
  settings: ChatSettings,
  sidecarTools: Promise<readonly Tool[]>,
  conversationId: string,
  userMessage: string,
): Promise<EngineAssembly> {
  const hooks = chatTurnHooks();
  startFirstTurnServices();

  // 1. The model provider.
  const provider = newModelProvider();

  // 2. The turn's user and working-directory locator; the memory store follows the user.
  const userId = turnUserId();
  const locator = new WorkdirLocator(userId);
  try {
    hooks.setMemoryUser?.(userId);
  } catch (err) {
    console.warn("[chat] memory 用户切换失败:", err);
  }

  // 3. The prompt composer.
  const promptComposer = hooks.createPromptComposer?.() ?? NO_SECTIONS;
  promptComposer.prepare?.(userMessage);

  // 4. The title resolver, as the title reads now: read beside the rest of the turn's
  //    preparation, which awaits `titleKnown` before the model is asked.
  let title = UNTITLED_CONVERSATION;
  const titleKnown = readTitle(conversationId).then(
    (read) => void (title = read),
    () => undefined,
  );
  const titleResolver: TitleResolver = {
    resolve: (id) => (id === conversationId ? title : UNTITLED_CONVERSATION),
  };

  // 5. The turn's library services are created by the rows that need them.

  // 6. The one-time loads, in order (a load already started is not awaited again).
  await runOneTimeLoads();

  // 7. The task repository and the reminder bus over its reminder source.
  const taskRepo = hooks.createTaskRepository?.();
  const reminderSource = taskRepo ? hooks.taskReminderSource?.(taskRepo) : undefined;
  const reminderBus = reminderBusOf(reminderSource ? [reminderSource] : []);

  // 10. The permission service (made at the first turn). It is taken before the
  //     tools are built: without it no tool that asks for approval is offered.
  const permissionService = sharedService("permissionService");

  // 8, 9. The fixed tools in table order, then the current tool list that adds
  //       the MCP wrappers and keeps its identity while they stay the same.
  let currentTools: () => Tool[] = () => [];
  const deps: ToolTableDeps = {
    conversationId,
    userId,
    locator,
    provider,
    chatModel: settings.model,
    backendClient: getApiClient(),
    titleResolver,
    sidecarTools: await sidecarTools,
    deferredTools: () => currentTools().filter((t) => t.isDeferred === true),
  };
  if (permissionService) deps.permissionService = permissionService;
  if (taskRepo) deps.taskRepo = taskRepo;
  const fixed = buildFixedTools(deps);
  currentTools = createCurrentToolList(fixed.tools, hooks.mcpToolSource?.());

  // 11. The engine; every limit keeps its default.
  const options: QueryEngineOptions = {
    aiProvider: provider,
    promptComposer,
    tools: currentTools(),
    refreshTools: currentTools,
    modelCatalog: getModelCatalog(),
    locator,
  };
  if (reminderBus) options.reminderBus = reminderBus;
  const toolResultStorage = sharedService("toolResultStorage");
  if (toolResultStorage) options.toolResultStorage = toolResultStorage;
  if (permissionService) options.permissionService = permissionService;
  options.compactor = new SummaryCompactor({ aiProvider: provider });
  const queryEngine = new QueryEngine(options);

  // 12. The rows that need the engine get it (the `agent` row: the sub-agent
  //     runner over this engine and the current tool list).
  fixed.attach(queryEngine, currentTools);

  return { queryEngine, promptComposer, locator, taskRepo, titleKnown };
}
