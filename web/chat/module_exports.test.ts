import { describe, expect, it } from "vitest";
import * as chat from "./index";
import { getScheduleCron } from "./assembly/task_tools";

describe("the chat module", () => {
  it.each([
    "getAgentRegistry",
    "getAskUserQuestionTool",
    "getAsyncAgentTaskList",
    "getMcpConfigLoader",
    "getMcpRegistry",
    "getMemoryRepo",
    "getModelCatalog",
    "getPermissionMode",
    "getPermissionPolicy",
    "getRequestUploadTool",
    "getRuntimeManager",
    "getScheduleCron",
    "getSidecarManagerInstance",
    "getSkillRegistry",
    "reloadMcpServers",
    "reloadPluginSkills",
    "reloadUserAgents",
    "reloadUserSkills",
    "assembleEngine",
    "useChat",
    "useConversations",
    "useMessages",
  ])("exports %s", (name) => {
    expect(typeof (chat as Record<string, unknown>)[name]).toBe("function");
  });

  it("hands out the one reminder scheduler of the process", () => {
    expect(chat.getScheduleCron()).toBe(getScheduleCron());
  });
});
