// The decision for one tool call: the mode, then the rules, then the allow-lists,
// and last the user, asked through the approval queue. Shell commands are judged
// part by part, and approving one grants that command, not the tool. A call whose
// tool asks for a question anyway (a finding of its own checks) skips the rules'
// and the allow-lists' permission, never a denial.
import { newQueueItemId } from "../ids";
import type { ApprovalRequest, PermissionDecision, PermissionService } from "../permission_types";
import { approvalQueue, waitForAnswer, type ApprovalAnswer, type ApprovalQueue } from "./approval_queue";
import { changedRunnerFiles, commandGrant, SHELL_TOOL, type GrantRule } from "./command_rules";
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
      const mustAsk = req.askReason !== undefined;
      const shell = toolName === SHELL_TOOL;
      const content = req.contentForRuleMatch;
      const ruleDenial = (ruleContent: string | undefined) =>
        denied(ruleContent !== undefined ? `被规则拒绝（${toolName}: ${ruleContent}）` : `被规则拒绝（${toolName}）`);
      let grant: GrantRule[] | undefined;
      let notice: string | undefined;
      if (shell && content !== undefined) {
        const outcome = policy.matchCommand(toolName, content);
        if (outcome.behavior === "deny") return ruleDenial(outcome.rule.content);
        // A granted script runner runs what its file says now: a change since the grant asks again.
        const changed = outcome.behavior === "allow" ? changedRunnerFiles(outcome.rules, req.watchedFiles) : [];
        if (changed.length > 0) notice = `${changed.join("、")} 在允许之后改动过，所以再问一次。`;
        if (outcome.behavior === "allow" && !mustAsk && changed.length === 0) return allowed;
        // Where a deny rule exists, trusting every command covers only commands whose every
        // part runs nothing else (or is allowed by a rule): a program that runs code, and a
        // text the reader cannot follow, may reach what the rule denies.
        const covered = outcome.behavior !== "none" || outcome.runsNothingElse || !policy.hasDenyRules(toolName);
        if (!mustAsk && covered && changed.length === 0 && policy.isAutoAllowed(toolName)) return allowed;
        grant = commandGrant(content);
      } else {
        const rule = policy.matchRule(toolName, content);
        if (rule?.behavior === "allow" && !mustAsk) return allowed;
        if (rule?.behavior === "deny") return ruleDenial(rule.content);
        if (!mustAsk && policy.isAutoAllowed(toolName)) return allowed;
        // A shell call without a command grants nothing beyond this once.
        if (shell) grant = [];
      }

      const answer = await waitForAnswer<ApprovalAnswer>(queue, req.ctx.signal, "deny", (settle) => {
        const id = newQueueItemId("a");
        queue.enqueue({ kind: "approval", id, toolName, input: req.input, decide: settle, ...(grant ? { grant } : {}), ...(notice ? { notice } : {}) });
        return id;
      });
      if (grant && (answer === "always" || answer === "session")) {
        try {
          await policy.grantRules(toolName, grant, answer === "always" ? "user" : "session", req.watchedFiles);
        } catch (err) {
          // The grant holds for this run even when the file cannot be written.
          console.warn("[PermissionPolicy] 保存 permissions.json 失败:", err);
        }
        return allowed;
      }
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
