// The tool definitions of one chat turn: the fixed tools built as a turn builds
// them (the chat assembly loaded), and their definitions as the first request of
// the turn sends them.
import "../../chat/assembly";
import { toolDefinitionsFor, type Tool } from "../tool";
import { buildFixedTools, type ToolTableDeps } from "../tool_table";

const permissionService = { request: () => Promise.resolve({ allowed: true }), getMode: () => "default" as const };

let turn = 0;

/** A new turn's tool set, as `assembleEngine` builds it. */
export function turnTools(): Tool[] {
  turn += 1;
  const deps: ToolTableDeps = {
    conversationId: `conv_${turn}`,
    userId: "u",
    locator: { ensureWorkdir: () => Promise.resolve("/tmp") } as unknown as ToolTableDeps["locator"],
    provider: { stream: () => (async function* () {})() },
    chatModel: "bench-model",
    backendClient: {} as ToolTableDeps["backendClient"],
    titleResolver: { resolve: () => "对话" },
    sidecarTools: [],
    deferredTools: () => [],
    permissionService,
  };
  return buildFixedTools(deps).tools;
}

/** The definitions a request sends for the given tools, every deferred one loaded. */
export function definitionsOf(tools: readonly Tool[]): number {
  return toolDefinitionsFor(tools, new Set(tools.map((t) => t.name))).length;
}
