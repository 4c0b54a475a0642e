// `ask_user_question`: puts a question card into the approval queue and waits for
// the user's answer, a skip, or the end of the turn.
import { z } from "zod";
import { newQueueItemId } from "../../engine/ids";
import { approvalQueue, waitForAnswer, type ApprovalQueue } from "../../engine/permissions/approval_queue";
import type { Tool } from "../../engine/tool";

export const SKIPPED_ANSWER = "(用户跳过此问题)";

const DESCRIPTION = `Ask the user one focused question and wait for the answer.
- Ask one question per call; keep it short and specific.
- Give the obvious choices as \`options\` (at most 6); put the recommended one first and add "(Recommended)" to its label. Without options the user types a free answer.
- In plan mode, use it to settle requirements before writing the plan — not to ask whether the plan is ready or good (submit the plan with exit_plan_mode for that), and do not mention "the plan" in the question.

## When NOT to use
- The task is clear enough to proceed.
- The answer follows from the context or the files.
- To stack several questions at once.
- While waiting on exit_plan_mode.
- To report progress.`;

// Made once: the schema is converted for the model once, whichever engine the tool is made for.
const ASK_USER_QUESTION_INPUT = z.object({
  question: z.string().describe("要问用户的问题,简短明确,一次只问一个。"),
  options: z.array(z.string()).max(6).optional().describe("可选项(最多 6 个)。给出后用户可以点选;不给则需要用户自由输入。"),
});

type Outcome = { kind: "answer"; text: string } | { kind: "skip" } | { kind: "aborted" };

export function createAskUserQuestionTool(queue: ApprovalQueue = approvalQueue): Tool {
  return {
    name: "ask_user_question",
    description: DESCRIPTION,
    inputSchema: ASK_USER_QUESTION_INPUT,
    isConcurrencySafe: false,
    isDestructive: false,
    maxResultChars: 1000,
    requiresApproval: () => Promise.resolve(false),
    async *call(input, ctx) {
      const question = typeof input.question === "string" ? input.question.trim() : "";
      if (!question) {
        yield { type: "final", content: "question 不能为空", isError: true };
        return;
      }
      const given = Array.isArray(input.options) ? (input.options as unknown[]) : [];
      const kept = given.filter((o): o is string => typeof o === "string" && o.trim().length > 0);
      const options = kept.length > 0 ? kept : undefined;
      if (ctx.signal.aborted) {
        yield { type: "final", content: "调用前已被中断", isError: true };
        return;
      }
      const questionId = newQueueItemId("q");
      const outcome = waitForAnswer<Outcome>(queue, ctx.signal, { kind: "aborted" }, (settle) => {
        queue.enqueue({
          kind: "question",
          id: questionId,
          question,
          ...(options ? { options } : {}),
          resolve: (answer) => settle({ kind: "answer", text: String(answer) }),
          dismiss: () => settle({ kind: "skip" }),
        });
        return questionId;
      });
      yield { type: "progress", data: { awaiting_user: true, questionId, question, options } };
      const answer = await outcome;
      if (answer.kind === "answer") yield { type: "final", content: answer.text, isError: false };
      else if (answer.kind === "skip") yield { type: "final", content: SKIPPED_ANSWER, isError: false };
      else yield { type: "final", content: "用户未回答(cancelled by signal)。AI 可基于现有信息继续。", isError: true };
    },
  };
}
