// One tool call: its name, status mark and summary on one line, the live progress
// line, a diff card for file edits, result images and, for a failed call, details.
import { lazy, memo, Suspense, useState } from "react";
import type { ToolCallBlock } from "../blocks";
import { resultDiff } from "./diff_check";
import { ImageThumb, imageDataUrl } from "./image_layer";
import { StatusMark, type MarkState } from "./status_mark";
import { callSummary, progressLine, toolDisplayName } from "./text_cut";

const DiffCard = lazy(() => import("./diff_card").then((m) => ({ default: m.DiffCard })));

function markOf(call: ToolCallBlock): MarkState {
  if (call.hasResult) return call.isError ? "error" : "ok";
  return call.isExecuting ? "running" : "waiting";
}

function DetailsSection({ title, text, open, scroll }: { title: string; text: string; open: boolean; scroll?: boolean }) {
  return (
    <details open={open} className="group/section">
      <summary className="cursor-pointer select-none py-0.5 text-[11px] font-medium text-muted-foreground">
        {title}
      </summary>
      {/* A line without blanks (a long path, a digest, minified output) wraps anywhere, so that
          it neither widens the list nor scrolls sideways. */}
      <pre
        className={`whitespace-pre-wrap wrap-anywhere rounded bg-muted/60 p-2 font-mono text-xs text-foreground ${scroll ? "max-h-[384px] overflow-auto" : ""}`}
      >
        {text === "" ? "(empty)" : text}
      </pre>
    </details>
  );
}

export interface ToolCallCardProps {
  call: ToolCallBlock;
  /** The conversation's blocks version: the card draws the call anew when it changes. */
  version: number;
}

function ToolCallCardView({ call }: ToolCallCardProps) {
  const [detailsOpen, setDetailsOpen] = useState(false);
  const failed = call.hasResult && call.isError;
  const diff = resultDiff(call);
  const summary = callSummary(call, diff?.payload ? diff.preface : undefined);
  const progress = progressLine(call);
  const name = toolDisplayName(call.name);
  const tone = failed ? "text-destructive" : "text-foreground";
  const header = (
    <>
      <StatusMark state={markOf(call)} />
      <span className={`shrink-0 font-mono text-[13px] font-medium ${tone}`}>{name}</span>
      {summary !== "" && (
        <span title={summary} className={`min-w-0 text-[13px] ${failed ? "break-words text-destructive" : "truncate text-muted-foreground"}`}>
          {summary}
        </span>
      )}
    </>
  );
  return (
    <div data-testid="tool-call" data-tool={call.name} className="flex flex-col gap-1">
      {failed ? (
        <button
          type="button"
          aria-expanded={detailsOpen}
          onClick={() => setDetailsOpen((open) => !open)}
          className="flex min-w-0 items-start gap-1.5 rounded px-1 py-0.5 text-left transition-colors hover:bg-destructive/10"
        >
          {header}
        </button>
      ) : (
        <div className="flex min-w-0 items-center gap-1.5 px-1 py-0.5">{header}</div>
      )}
      {progress !== "" && (
        <div data-testid="tool-progress" className="truncate pl-6 font-mono text-xs text-muted-foreground">
          {progress}
        </div>
      )}
      {diff?.payload && (
        <div className="pl-6">
          <Suspense fallback={null}>
            <DiffCard payload={diff.payload} />
          </Suspense>
        </div>
      )}
      {call.hasResult && !call.isError && call.resultImages.length > 0 && (
        <div className="flex flex-wrap gap-2 pl-6">
          {call.resultImages.map((image, i) => (
            <ImageThumb
              key={i}
              src={imageDataUrl(image.mediaType, image.data)}
              title="工具返回的图"
              className="max-h-[160px] max-w-[200px]"
            />
          ))}
        </div>
      )}
      {failed && detailsOpen && (
        <div data-testid="tool-details" className="ml-6 flex flex-col gap-1 rounded-md border border-destructive/30 p-2">
          <DetailsSection title="input" text={call.arguments_} open />
          <DetailsSection title="result (error)" text={call.result ?? ""} open scroll />
        </div>
      )}
    </div>
  );
}

/** Drawn again when the call object or the version changes. */
export const ToolCallCard = memo(ToolCallCardView);
