// The page's header (title, "更多操作", statistics of the last turn, folder button)
// and the budget and error banners below it.
import { FileDown, FolderOpen, MoreHorizontal, Copy } from "lucide-react";
import { useRef } from "react";
import type { TurnStats } from "../../shell/models/stream_state";
import { ContextMenu, useContextMenu } from "../context_menu";
import { budgetBannerText, statsLine } from "./stats_line";

export interface ChatHeaderProps {
  title: string;
  stats: TurnStats | null;
  onCopyMarkdown: () => void;
  onSaveMarkdown: () => void;
  onOpenFolder: () => void;
}

export function ChatHeader({ title, stats, onCopyMarkdown, onSaveMarkdown, onOpenFolder }: ChatHeaderProps) {
  const menu = useContextMenu();
  const moreRef = useRef<HTMLButtonElement>(null);
  const line = statsLine(stats);
  return (
    <header className="flex h-11 shrink-0 items-center gap-2 border-b border-border px-4">
      <h1 title={title} className="min-w-0 truncate text-sm font-semibold">
        {title}
      </h1>
      <button
        ref={moreRef}
        type="button"
        title="更多操作"
        aria-label="更多操作"
        onClick={() => moreRef.current && menu.openAnchored(moreRef.current)}
        className="rounded p-1 text-muted-foreground hover:bg-accent hover:text-foreground"
      >
        <MoreHorizontal className="h-4 w-4" aria-hidden="true" />
      </button>
      <ContextMenu
        state={menu.state}
        onClose={menu.close}
        width={180}
        items={[
          { icon: Copy, label: "复制为 Markdown", onClick: onCopyMarkdown },
          { icon: FileDown, label: "保存为 Markdown", onClick: onSaveMarkdown },
          { icon: FolderOpen, label: "打开工作目录", onClick: onOpenFolder },
        ]}
      />
      <div className="flex-1" />
      {line && (
        <span data-testid="turn-stats" className="shrink-0 font-mono text-xs whitespace-pre text-muted-foreground">
          {line}
        </span>
      )}
      <button
        type="button"
        title="打开对话文件夹"
        aria-label="打开对话文件夹"
        onClick={onOpenFolder}
        className="rounded p-1 text-muted-foreground hover:bg-accent hover:text-foreground"
      >
        <FolderOpen className="h-4 w-4" aria-hidden="true" />
      </button>
    </header>
  );
}

export function BudgetBanner({ stats }: { stats: TurnStats | null }) {
  const warning = stats?.budgetWarning;
  if (!warning) return null;
  return (
    <div role="status" className="shrink-0 border-b border-warning/40 bg-warning/10 px-4 py-1.5 text-xs text-warning">
      {budgetBannerText(warning)}
    </div>
  );
}

export function ErrorBanner({ error, onClear }: { error: string | null; onClear: () => void }) {
  if (!error) return null;
  return (
    <div role="alert" className="flex shrink-0 items-start gap-3 border-b border-destructive/40 bg-destructive/10 px-4 py-1.5 text-xs text-destructive">
      <span className="min-w-0 flex-1 break-words">{error}</span>
      <button type="button" onClick={onClear} className="shrink-0 underline hover:no-underline">
        关闭
      </button>
    </div>
  );
}
