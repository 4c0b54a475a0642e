// The modal asking whether a tool call may run. Every way of closing it other than a
// button counts as a refusal. For a shell command it says what "本会话内允许" and
// "永远允许" grant (that command's rules, not the tool) and what such a rule covers.
import { ShieldAlert } from "lucide-react";
import type { ApprovalAnswer, ToolApprovalItem } from "../../engine/permissions";
import { Button, Dialog, DialogFooter } from "../../shell/kit";
import { CommandGrantText, grantLeadIn, PROJECT_CODE_NOTE, RULE_SCOPE_NOTE } from "./command_grant";

const INPUT_LIMIT = 500;
export const UNSERIALIZABLE_INPUT = "(无法序列化的工具输入)";
export const CUT_MARK = "...(已截断)";

/** The tool input as indented JSON, cut after its first 500 characters. */
export function formatToolInput(input: unknown): string {
  let text: string | undefined;
  try {
    text = JSON.stringify(input, null, 2);
  } catch {
    return UNSERIALIZABLE_INPUT;
  }
  if (typeof text !== "string") return UNSERIALIZABLE_INPUT;
  return text.length > INPUT_LIMIT ? `${text.slice(0, INPUT_LIMIT)}\n${CUT_MARK}` : text;
}

export function ApprovalDialog({ item }: { item: ToolApprovalItem }) {
  const decide = (answer: ApprovalAnswer) => item.decide(answer);
  const grant = item.grant;
  const onceOnly = grant !== undefined && grant.length === 0;
  return (
    <Dialog
      open
      width="md"
      showCloseButton={false}
      onClose={() => decide("deny")}
      title={
        <span className="flex items-center gap-2">
          <ShieldAlert className="h-4 w-4 shrink-0 text-warning" aria-hidden="true" />
          <span className="min-w-0 break-all">
            AI 想执行 <code className="font-mono text-[0.95em]">{item.toolName}</code>
          </span>
        </span>
      }
      description="此工具可能改动数据 / 资料库 / 资料文件。请确认后再放行。"
    >
      <pre
        data-testid="approval-input"
        className="max-h-[240px] overflow-auto rounded-md border border-border bg-muted p-3 font-mono text-xs whitespace-pre-wrap break-all text-foreground"
      >
        {formatToolInput(item.input)}
      </pre>
      {grant !== undefined && (
        <p data-testid="approval-grant" className="mt-3 text-xs leading-relaxed text-muted-foreground">
          {onceOnly ? (
            "这条命令只能逐次允许：它会运行任意代码，无法按命令长期放行。"
          ) : (
            <>
              {grantLeadIn(grant)}
              <span className="text-foreground">
                <CommandGrantText rules={grant} />
              </span>
            </>
          )}
        </p>
      )}
      {grant !== undefined && !onceOnly && grant.some((r) => r.watches) && (
        <p data-testid="approval-watched" className="mt-1 text-xs leading-relaxed text-muted-foreground">
          {`以后 ${[...new Set(grant.flatMap((r) => r.watches ?? []))].join("、")} 一旦改动，会重新询问。`}
        </p>
      )}
      {grant !== undefined && !onceOnly && grant.some((r) => r.runsProjectCode) && (
        <p data-testid="approval-project-code" className="mt-1 text-xs leading-relaxed text-warning">
          {PROJECT_CODE_NOTE}
        </p>
      )}
      {item.notice !== undefined && (
        <p data-testid="approval-notice" className="mt-3 text-xs leading-relaxed text-warning">
          {item.notice}
        </p>
      )}
      {grant !== undefined && (
        <p data-testid="approval-rule-scope" className="mt-1 text-xs leading-relaxed text-muted-foreground">
          {RULE_SCOPE_NOTE}
        </p>
      )}
      <DialogFooter>
        <Button variant="destructive" onClick={() => decide("deny")}>
          拒绝
        </Button>
        <Button disabled={onceOnly} onClick={() => decide("session")}>
          本会话内允许
        </Button>
        <Button disabled={onceOnly} onClick={() => decide("always")}>
          永远允许
        </Button>
        <Button variant="primary" onClick={() => decide("once")}>
          本次允许
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
