// The streamed answer text, the collapsible reasoning, error blocks and notices.
import { AlertCircle, ChevronDown, ChevronRight, Info } from "lucide-react";
import { useReducer } from "react";
import type { ErrorBlock, NoticeBlock, TextBlock, ThinkingBlock } from "../blocks";
import { LazyMarkdown } from "./lazy_markdown";

export function TextBlockView({ block, streaming }: { block: TextBlock; streaming: boolean }) {
  if (block.text === "") {
    return <div className="text-[15px] italic text-muted-foreground">思考中…</div>;
  }
  return (
    <div data-testid="text-block" className="text-[15px] leading-[1.7] text-foreground">
      <LazyMarkdown source={block.text} streaming={streaming && !block.isComplete} texDelimiters />
    </div>
  );
}

const SUMMARY_STOPS = /[。！？.!?\n]/;
const SUMMARY_MAX_STOP = 79;
const SUMMARY_MAX_CHARS = 60;

/** The short form of a reasoning text shown beside its folded header. */
export function thinkingSummary(text: string): string {
  const trimmed = text.trim();
  const stop = trimmed.slice(1).search(SUMMARY_STOPS) + 1;
  if (stop >= 1 && stop <= SUMMARY_MAX_STOP) return trimmed.slice(0, stop).trim();
  if (trimmed.length > SUMMARY_MAX_CHARS) return `${trimmed.slice(0, SUMMARY_MAX_CHARS).trim()}…`;
  return trimmed;
}

/** "思考中…", "思考 1.2s" or "思考 完成". */
export function thinkingTitle(block: ThinkingBlock): string {
  if (!block.isComplete) return "思考中…";
  const ms = block.durationMs;
  return ms === undefined ? "思考 完成" : `思考 ${(ms / 1000).toFixed(1)}s`;
}

export function ThinkingBlockView({ block, onToggle }: { block: ThinkingBlock; onToggle?: () => void }) {
  // The collapsed flag lives on the block; this only redraws the view at once.
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const collapsed = block.isCollapsed;
  const empty = block.text.trim() === "";
  const Chevron = collapsed ? ChevronRight : ChevronDown;
  return (
    <div data-testid="thinking-block" className="text-sm">
      <button
        type="button"
        title="折叠/展开思考过程"
        aria-expanded={!collapsed}
        onClick={() => {
          block.isCollapsed = !block.isCollapsed;
          redraw();
          onToggle?.();
        }}
        className="flex max-w-full items-center gap-1 rounded px-1 py-0.5 text-thinking transition-colors hover:bg-accent"
      >
        <Chevron className="h-3.5 w-3.5 shrink-0" aria-hidden="true" />
        <span className="shrink-0 font-medium">{thinkingTitle(block)}</span>
        {collapsed && block.isComplete && !empty && (
          <span className="truncate text-muted-foreground">· {thinkingSummary(block.text)}</span>
        )}
      </button>
      {!collapsed && !empty && (
        <div className="mt-1 border-l-2 border-thinking/40 pl-3 text-[13px] italic leading-relaxed text-muted-foreground">
          <LazyMarkdown source={block.text} streaming={!block.isComplete} />
        </div>
      )}
    </div>
  );
}

export function ErrorBlockView({ block }: { block: ErrorBlock }) {
  return (
    <div
      role="alert"
      className="flex items-start gap-2 rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive"
    >
      <AlertCircle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden="true" />
      <div className="min-w-0 break-words">
        <span className="mr-1.5 font-mono text-xs">[{block.code}]</span>
        {block.message}
      </div>
    </div>
  );
}

export function NoticeBlockView({ block }: { block: NoticeBlock }) {
  return (
    <div className="flex items-start gap-2 rounded-md border border-border bg-muted/60 px-3 py-2 text-sm text-muted-foreground">
      <Info className="mt-0.5 h-4 w-4 shrink-0" aria-hidden="true" />
      <div className="min-w-0 break-words">{block.text}</div>
    </div>
  );
}
