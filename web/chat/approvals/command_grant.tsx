// How a granted shell-command rule reads: "以 `npm test` 开头的命令" for a prefix,
// "命令 `date`" for one exact text, and what any command rule covers. Shared by the
// approval dialog and the settings.
import { Fragment } from "react";
import type { GrantRule } from "../../engine/permissions";

function Code({ text }: { text: string }) {
  return <code className="mx-0.5 rounded bg-muted px-1 font-mono text-[0.95em] break-all">{text}</code>;
}

export function CommandRuleText({ rule }: { rule: GrantRule }) {
  return rule.matchMode === "prefix" ? (
    <>
      以<Code text={rule.content} />开头的命令
    </>
  ) : (
    <>
      命令<Code text={rule.content} />
    </>
  );
}

/** What an allow rule and a deny rule for shell commands cover, in one line. */
/** For a grant on a runner of the project's code: what it trusts cannot be watched file by file. */
export const PROJECT_CODE_NOTE = "放行后，项目里的代码（测试、被包含的 makefile、脚本，也包括 AI 写入的文件）都会不经询问运行。";

export const RULE_SCOPE_NOTE =
  "允许规则放行它点名的程序，以及只读、不运行其他程序的命令；有拒绝规则时，运行自身代码的程序（python、make、npm …）和看不清的命令都会先问你。";

/** The lead-in of a grant: it says whether only this very command or a family of commands is let through. */
export function grantLeadIn(rules: readonly GrantRule[]): string {
  return rules.every((r) => r.matchMode === "exact")
    ? "「本会话内允许」「永远允许」只放行这条命令本身："
    : "「本会话内允许」「永远允许」放行一类命令：";
}

/** "以后自动允许以 `npm test` 开头的命令"; several rules are joined by "、". */
export function CommandGrantText({ rules }: { rules: readonly GrantRule[] }) {
  return (
    <>
      以后自动允许
      {rules.map((rule, i) => (
        <Fragment key={`${rule.matchMode}:${rule.content}`}>
          {i > 0 && "、"}
          <CommandRuleText rule={rule} />
        </Fragment>
      ))}
    </>
  );
}
