// `enter_plan_mode` and `exit_plan_mode`: plan mode lets only read-only tools run
// until the user approves the plan the model submits.
import { z } from "zod";
import { newQueueItemId } from "../../engine/ids";
import { approvalQueue, waitForAnswer, type ApprovalQueue } from "../../engine/permissions/approval_queue";
import type { PermissionModeService } from "../../engine/permissions/mode";
import type { Tool, ToolEvent } from "../../engine/tool";

export const PLAN_MODE_TEXT = [
  "已进入规划模式。",
  "",
  "**你现在的任务是制定计划，而不是执行。**",
  "",
  "权限系统已切到 plan mode：",
  "- 只读工具（read_file / grep_files / find_files / library_search 等）可以正常使用；",
  "- 写入与破坏性工具（write_file / edit_file / bash 等）会被权限层直接拒绝；",
  "- 计划完成后调用 exit_plan_mode 提交给用户审批，用户批准后才会还原 mode 并开始执行。",
  "",
  "规划阶段准则：",
  "1. 用只读工具探索，收集制定计划所需的信息；",
  "2. 用 Markdown 写出清晰、可执行的分步骤计划；",
  "3. 调用 exit_plan_mode，把计划作为 plan 参数提交；",
  "4. 用户要求修改时，修订计划后再次调用 exit_plan_mode。",
  "",
  "现在开始探索与规划。",
].join("\n");

const ENTER_DESCRIPTION = `Switch the conversation into plan mode before a complex or risky change.
In plan mode only read-only tools run; write and destructive tools are refused by the permission layer.
Explore, write a step-by-step plan in Markdown, then submit it with exit_plan_mode for the user's approval.

## When NOT to use
- Simple, clear tasks that can be done directly.
- Inside a sub-agent.
- When already in plan mode.`;

const EXIT_DESCRIPTION = `Submit the finished plan (Markdown) to the user for approval and wait for the answer.
On approval the permission mode is restored and you carry out the plan; on rejection you get the user's feedback and stay in plan mode.

## When NOT to use
- Outside plan mode.
- To ask clarifying questions (use ask_user_question).`;

async function* single(content: string, isError: boolean): AsyncGenerator<ToolEvent> {
  await Promise.resolve();
  yield { type: "final", content, isError };
}

const ENTER_PLAN_MODE_INPUT = z.object({});

export function createEnterPlanModeTool(mode: PermissionModeService): Tool {
  return {
    name: "enter_plan_mode",
    description: ENTER_DESCRIPTION,
    inputSchema: ENTER_PLAN_MODE_INPUT,
    isConcurrencySafe: false,
    isDestructive: false,
    maxResultChars: 1000,
    requiresApproval: () => Promise.resolve(false),
    call(_input, ctx) {
      if (ctx.depth > 0) {
        return single(
          `enter_plan_mode 仅在主 agent 内可用（当前 depth=${ctx.depth}）。子 agent 应直接完成任务，不切 permission mode。`,
          true,
        );
      }
      mode.enterPlanMode();
      return single(PLAN_MODE_TEXT, false);
    },
  };
}

type PlanOutcome = { kind: "approved" } | { kind: "rejected"; feedback?: string } | { kind: "aborted" };

const EXIT_PLAN_MODE_INPUT = z.object({
  plan: z.string().describe("用 Markdown 写的完整执行计划（分步骤，包含你打算用哪些工具、操作哪些文件）"),
});

export function createExitPlanModeTool(mode: PermissionModeService, queue: ApprovalQueue = approvalQueue): Tool {
  return {
    name: "exit_plan_mode",
    description: EXIT_DESCRIPTION,
    inputSchema: EXIT_PLAN_MODE_INPUT,
    isConcurrencySafe: false,
    isDestructive: false,
    maxResultChars: 1000,
    requiresApproval: () => Promise.resolve(false),
    async *call(input, ctx) {
      const plan = typeof input.plan === "string" ? input.plan.trim() : "";
      if (!plan) {
        yield { type: "final", content: "plan 不能为空", isError: true };
        return;
      }
      if (ctx.signal.aborted) {
        yield { type: "final", content: "调用前已被中断", isError: true };
        return;
      }
      const planId = newQueueItemId("plan");
      const outcome = waitForAnswer<PlanOutcome>(queue, ctx.signal, { kind: "aborted" }, (settle) => {
        queue.enqueue({
          kind: "plan_approval",
          id: planId,
          plan,
          approve: () => settle({ kind: "approved" }),
          reject: (feedback) => {
            const text = typeof feedback === "string" ? feedback.trim() : "";
            settle(text ? { kind: "rejected", feedback: text } : { kind: "rejected" });
          },
        });
        return planId;
      });
      yield { type: "progress", data: { awaiting_plan_approval: true, planId } };
      const answer = await outcome;
      if (answer.kind === "aborted") {
        yield { type: "final", content: "计划审批被中断(cancelled by signal)。AI 可基于已有信息继续。", isError: true };
      } else if (answer.kind === "approved") {
        const back = mode.getPrePlanMode() ?? "default";
        mode.exitPlanMode();
        yield {
          type: "final",
          content: `用户已批准计划。权限 mode 已还原到 \`${back}\`，按计划步骤开始执行；遇到问题可随时用 ask_user_question 补充确认。`,
          isError: false,
        };
      } else if (answer.feedback) {
        yield {
          type: "final",
          content: `用户拒绝了计划并提供了修改意见：\n\n${answer.feedback}\n\n请根据以上反馈修订计划，然后再次调用 exit_plan_mode 提交（当前仍处于 plan mode，写工具仍被拒）。`,
          isError: false,
        };
      } else {
        yield { type: "final", content: "用户拒绝了计划（未提供具体原因）。请重新审视计划，修订后再次提交（当前仍处于 plan mode）。", isError: false };
      }
    },
  };
}
