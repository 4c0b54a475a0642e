// The chat module: the chat service and its view bindings, mentions, platform
// information, and the shared chat services with their getters.
export { getModelCatalog } from "../engine/shared_services";
export { assembleEngine, type EngineAssembly } from "../engine/assembly";
export { setChatTurnHooks, type ChatTurnHooks } from "../engine/turn_hooks";
export { useChat, useConversations, useMessages, type UseChatArgs, type UseChatResult } from "./bindings";
export { CHAT_BASE_SECTION, runChatTurn, type ChatTurnRequest, type MessageRow } from "./chat_service";
export { loadCitationStore, persistCitationStore } from "./citation_persistence";
export {
  buildMentionBlock,
  extractMentions,
  MENTION_ITEM_MAX_CHARS,
  MENTION_TOKEN_PATTERN,
  MENTION_TOTAL_MAX_CHARS,
  mentionKey,
  mentionsToPlainText,
  mentionToken,
  splitMentions,
  type MentionRef,
  type MentionSegment,
} from "./mentions";
export { appVersion, getPlatformInfo, modelCutoffOf, peekPlatformInfo, type PlatformInfo } from "./platform_info";
export { currentTimeTool } from "./assembly/current_time_tool";
export { getAskUserQuestionTool, getPermissionMode, getPermissionPolicy } from "./assembly/permission_services";
export { getRuntimeManager } from "../provision/runtime_manager";
export { getSidecarManagerInstance } from "../sidecar/instance";
export { reloadPluginSkills } from "./assembly/plugin_skills";
export { ensureMcpServersLoaded, getMcpConfigLoader, getMcpRegistry, reloadMcpServers } from "./assembly/mcp_services";
export { getMemoryRepo } from "./assembly/memory_services";
export {
  getAgentRegistry,
  getRequestUploadTool,
  getSkillRegistry,
  reloadUserAgents,
  reloadUserSkills,
} from "./assembly/skills_agents";
export { getAsyncAgentTaskList, getScheduleCron } from "./assembly/task_tools";
