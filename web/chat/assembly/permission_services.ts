// The chat module's permission services and planning tools: the mode service and
// the shared ask_user_question tool (made at load), the policy (loaded once, on
// first use), the permission service (made at the first turn), and the rows of
// the planning and interaction tools.
import { isReadOnlyTool } from "../../engine/permissions/tool_lists";
import { permissionModeService, type PermissionModeService } from "../../engine/permissions/mode";
import { PermissionPolicy } from "../../engine/permissions/policy";
import { createPermissionService } from "../../engine/permissions/service";
import { registerSharedService, sharedService } from "../../engine/shared_services";
import type { Tool } from "../../engine/tool";
import { registerToolRow } from "../../engine/tool_table";
import {
  createAskUserQuestionTool,
  createEnterPlanModeTool,
  createExitPlanModeTool,
  createPushNotificationTool,
  createSleepTool,
  createTodoWriteTool,
  createToolSearchTool,
} from "../../tools/planning";

/** Registers the rows of this module; a fresh process does this once, tests after a reset again. */
export function registerPermissionServices(): void {
  registerSharedService("permissionMode", () => permissionModeService);
  registerSharedService("askUserQuestionTool", () => createAskUserQuestionTool());
  registerSharedService("permissionPolicy", () => PermissionPolicy.load());
  registerSharedService("permissionService", () =>
    createPermissionService({ policy: getPermissionPolicy, mode: getPermissionMode(), isReadOnly: isReadOnlyTool }),
  );
}

/** The permission mode service. */
export function getPermissionMode(): PermissionModeService {
  return sharedService("permissionMode") ?? permissionModeService;
}

/** The permission policy; the first caller starts the load of "permissions.json", the others wait for the same load. */
export function getPermissionPolicy(): Promise<PermissionPolicy> {
  const policy = sharedService("permissionPolicy");
  if (!policy) return Promise.reject(new Error("permission policy 未注册"));
  return policy;
}

/** The one ask_user_question tool that every turn offers. */
export function getAskUserQuestionTool(): Tool {
  const tool = sharedService("askUserQuestionTool");
  if (!tool) throw new Error("ask_user_question 未注册");
  return tool;
}

registerPermissionServices();

registerToolRow("sleep", { build: () => [createSleepTool()] });
registerToolRow("push_notification", { build: () => [createPushNotificationTool()] });
registerToolRow("ask_user_question", { build: () => [getAskUserQuestionTool()] });
registerToolRow("enter_plan_mode", { build: () => [createEnterPlanModeTool(getPermissionMode())] });
registerToolRow("exit_plan_mode", { build: () => [createExitPlanModeTool(getPermissionMode())] });
registerToolRow("todo_write", { build: () => [createTodoWriteTool()] });
registerToolRow("tool_search", { build: (deps) => [createToolSearchTool(() => deps.deferredTools())] });
