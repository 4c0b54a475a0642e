// The decision for one tool call: the mode, then the rules, then the allow-lists,
// and last the user, asked through the approval queue.
import { newQueueItemId } from "../ids";
import type { ApprovalRequest, PermissionDecision, PermissionService } from "../permission_types";
import { approvalQueue, waitForAnswer, type ApprovalAnswer, type ApprovalQueue } from "./approval_queue";
import type { PermissionModeService } from "./mode";
import type { PermissionPolicy } from "./policy";
import { EDIT_TOOLS } from "./tool_lists";

export const PLAN_MODE_DENIAL =
  "当前处于规划模式（plan）：写入 / 破坏性工具被拦截。请用 read_file / grep_files / find_files / library_search 等只读工具完成探索；计划完整后调用 exit_plan_mode 提交给用户审批，批准后才能执行。";
export const USER_DENIAL = "用户未授权(或已取消)";

export interface PermissionServiceDeps {
  /** The policy; loaded once and shared, so the service may wait for it. */
  policy: () => Promise<PermissionPolicy>;
  mode: PermissionModeService;
  isReadOnly: (toolName: string) => boolean;
  queue?: ApprovalQueue;
}

const allowed: PermissionDecision = { allowed: true };
const denied = (denyReason: string): PermissionDecision => ({ allowed: false, denyReason });

export function createPermissionService(deps: PermissionServiceDeps): PermissionService {
  const queue = deps.queue ?? approvalQueue;
  return {
    getMode: () => deps.mode.getMode(),
    async request(req: ApprovalRequest): Promise<PermissionDecision> {
      const mode = deps.mode.getMode();
      const { toolName } = req;
      if (mode === "bypass") return allowed;
      if (mode === "auto" && deps.isReadOnly(toolName)) return allowed;
      if (mode === "acceptEdits" && EDIT_TOOLS.has(toolName)) return allowed;
      if (mode === "plan") return deps.isReadOnly(toolName) ? allowed : denied(PLAN_MODE_DENIAL);

      const policy = await deps.policy();
      const rule = policy.matchRule(toolName, req.contentForRuleMatch);
      if (rule?.behavior === "allow") return allowed;
      if (rule?.behavior === "deny") {
        return denied(rule.content !== undefined ? `被规则拒绝（${toolName}: ${rule.content}）` : `被规则拒绝（${toolName}）`);
      }
      if (policy.isAutoAllowed(toolName)) return allowed;

      const answer = await waitForAnswer<ApprovalAnswer>(queue, req.ctx.signal, "deny", (settle) => {
        const id = newQueueItemId("a");
        queue.enqueue({ kind: "approval", id, toolName, input: req.input, decide: settle });
        return id;
      });
      switch (answer) {
        case "always":
          try {
            await policy.allowAlways(toolName);
          } catch (err) {
            // The grant holds for this run even when the file cannot be written.
            console.warn("[PermissionPolicy] 保存 permissions.json 失败:", err);
          }
          return allowed;
        case "session":
          policy.allowForSession(toolName);
          return allowed;
        case "once":
          return allowed;
        default:
          return denied(USER_DENIAL);
      }
    },
  };
}
