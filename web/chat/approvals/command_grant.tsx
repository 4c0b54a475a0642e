// How a granted shell-command rule reads: "以 `npm test` 开头的命令" for a prefix,
// "命令 `date`" for one exact text. Shared by the approval dialog and the settings.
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
