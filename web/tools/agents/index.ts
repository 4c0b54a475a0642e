// Sub-agents: the definitions and their registry, the user's definition files, the
// runner over the turn's engine, and the `agent` and `read_async_task` tools.
import type { AgentRegistry } from "./definitions";
export { AGENT_EFFORTS, AgentRegistry, builtInAgents, type AgentDefinition, type AgentEffort } from "./definitions";
export { AgentLoader, agentFromText } from "./loader";
export {
  DEFAULT_SUBAGENT_PROMPT,
  FALLBACK_SUBAGENT_MODEL,
  MAX_SUBAGENT_DEPTH,
  SubAgentRunner,
  toolsFor,
  type SubAgentEngine,
  type SubAgentRequest,
  type SubAgentResult,
} from "./runner";
export { asyncTaskReport, createAgentTool, createReadAsyncTaskTool, MAX_AGENT_PROMPT_CHARS, type AgentTool, type AgentToolOptions } from "./agent_tools";

declare module "../../engine/shared_services" {
  interface SharedServiceTypes {
    /** The sub-agent definitions of the process: built-in and user. */
    agentRegistry: AgentRegistry;
  }
}
