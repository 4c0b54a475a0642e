// A folded run of routine tool calls: one header line in English with a status mark,
// the latest call's hint while folded, and every call's card when opened.
import { ChevronDown, ChevronRight } from "lucide-react";
import { useState } from "react";
import type { ToolCallBlock } from "../blocks";
import { summaryLine, type ToolGroupSummary } from "./group_summary";
import { StatusMark } from "./status_mark";
import { ToolCallCard } from "./tool_call_card";

export interface ToolGroupCardProps {
  calls: readonly ToolCallBlock[];
  summary: ToolGroupSummary;
  version: number;
}

export function ToolGroupCard({ calls, summary, version }: ToolGroupCardProps) {
  const [open, setOpen] = useState(false);
  const Chevron = open ? ChevronDown : ChevronRight;
  // A group none of whose calls succeeded (refused, failed or cut off) is no partial success.
  const allFailed = summary.calls > 0 && summary.failed === summary.calls;
  const mark = summary.anyRunning ? "running" : allFailed ? "error" : summary.anyError ? "warning" : "ok";
  const hint = summary.latestHint;
  return (
    <div data-testid="tool-group" className="flex flex-col gap-0.5">
      <button
        type="button"
        title={open ? "Collapse" : "Expand to see each call"}
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
        className="flex min-w-0 items-center gap-1.5 rounded px-1 py-0.5 text-left text-[13px] text-foreground transition-colors hover:bg-accent"
      >
        <Chevron className="h-3.5 w-3.5 shrink-0 text-muted-foreground" aria-hidden="true" />
        <StatusMark state={mark} />
        <span data-testid="group-summary" className="min-w-0 truncate">
          {summaryLine(summary)}
        </span>
      </button>
      {!open && hint !== "" && (
        <div title={hint} className="truncate pl-6 font-mono text-xs text-muted-foreground">
          {`⎿ ${hint}`}
        </div>
      )}
      {open && (
        <div className="ml-2 flex flex-col gap-0.5 border-l border-border pl-3">
          {calls.map((call, i) => (
            <ToolCallCard key={`${call.toolUseId}:${i}`} call={call} version={version} />
          ))}
        </div>
      )}
    </div>
  );
}
