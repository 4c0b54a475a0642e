// The chat module's system prompt: a composer built once per user message over
// the sources that exist, and the project instructions read before every turn.
// A source whose service has not been registered stays out, and so does its
// section (memory recall embeds the user's message with the library's embedding
// client).
import { SystemPromptComposer, type PromptComposerSources } from "../../engine/prompt";
import type { MemoryRecallSource, PromptAgentEntry, PromptListSource, PromptMcpEntry, PromptSkillEntry } from "../../engine/prompt";
import { sharedService } from "../../engine/shared_services";
import { setChatTurnHooks } from "../../engine/turn_hooks";
import { EmbeddingClient } from "../../library/embedding_client";
import { loadProjectInstructions } from "../../library/project_instructions";

/** The composer's sources among the shared services registered now. */
export function promptComposerSources(): PromptComposerSources {
  const sources: PromptComposerSources = {};
  const memoryRepo = sharedService("memoryRepo") as MemoryRecallSource | undefined;
  const agentRegistry = sharedService("agentRegistry") as PromptListSource<PromptAgentEntry> | undefined;
  const skillRegistry = sharedService("skillRegistry") as PromptListSource<PromptSkillEntry> | undefined;
  const mcpProvider = sharedService("mcpRegistry") as PromptListSource<PromptMcpEntry> | undefined;
  if (memoryRepo) {
    sources.memoryRepo = memoryRepo;
    sources.embeddingClient = new EmbeddingClient();
  }
  if (agentRegistry) sources.agentRegistry = agentRegistry;
  if (skillRegistry) sources.skillRegistry = skillRegistry;
  if (mcpProvider) sources.mcpProvider = mcpProvider;
  return sources;
}

/** Sets the composer and the project instructions in the chat turn hooks (again after a reset in tests). */
export function installPromptHooks(): void {
  setChatTurnHooks({
    createPromptComposer: () => new SystemPromptComposer(promptComposerSources()),
    async loadProjectInstructions(workdir) {
      const found = await loadProjectInstructions(workdir);
      return found ? { path: found.path, content: found.content } : null;
    },
  });
}

installPromptHooks();
