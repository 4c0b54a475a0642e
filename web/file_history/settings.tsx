// The file-history cards of the settings page: the switch of the whole feature,
// and an overview across conversations, grouped by working folder, from which a
// conversation's history is exported as a git bundle.
import { ChevronDown, ChevronRight, FolderTree, History, LoaderCircle, Package, RefreshCw, TriangleAlert } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { SettingsCard, SettingsRow } from "../shell/kit";
import { isFileHistoryEnabled, onFileHistoryEnabledChange, setFileHistoryEnabled } from "./enabled";
import {
  exportConversationBundle,
  loadFileHistoryOverview,
  type HistoryConversationSummary,
  type HistoryWorkspaceGroup,
} from "./overview";

/** Files a list shows before it is expanded. */
export const TRACKED_FILES_SHOWN = 20;
const DEFAULT_GROUP_KEY = "<default>";

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function FileHistorySwitchCard() {
  const [enabled, setEnabled] = useState(isFileHistoryEnabled);
  useEffect(() => {
    setEnabled(isFileHistoryEnabled());
    return onFileHistoryEnabledChange(setEnabled);
  }, []);
  return (
    <SettingsCard
      icon={<History className="h-5 w-5" aria-hidden="true" />}
      title="文件改动追踪（File History）"
      subtitle="AI 改文件前自动备份，每条消息旁支持「还原到此处」一键恢复。"
    >
      <SettingsRow
        label="启用"
        hint={
          enabled
            ? "已启用 — AI 改文件前自动备份，存放在 APPLOCALDATA/kelvro/file-history/"
            : "已禁用 — AI 改文件不备份，「还原到此处」按钮不可用"
        }
      >
        <input
          type="checkbox"
          aria-label="启用"
          checked={enabled}
          onChange={(event) => setFileHistoryEnabled(event.target.checked)}
          className="h-4 w-4 accent-primary"
        />
      </SettingsRow>
    </SettingsCard>
  );
}

export function TrackedFileList({ paths }: { paths: readonly string[] }) {
  const [showAll, setShowAll] = useState(false);
  const shown = showAll ? paths : paths.slice(0, TRACKED_FILES_SHOWN);
  const rest = paths.length - TRACKED_FILES_SHOWN;
  return (
    <div data-testid="tracked-files">
      <div className="text-[11px] font-medium text-muted-foreground">累计 tracked 文件</div>
      <ul className="mt-1 font-mono text-xs">
        {shown.map((p) => (
          <li key={p} className="break-all">
            {p}
          </li>
        ))}
      </ul>
      {!showAll && rest > 0 && (
        <button type="button" onClick={() => setShowAll(true)} className="mt-1 text-xs text-primary hover:underline">
          {`展开剩余 ${rest} 个 →`}
        </button>
      )}
    </div>
  );
}

type ExportOutcome = { ok: true; path: string } | { ok: false; error: string };

export function ConversationExportRow({ conversation }: { conversation: HistoryConversationSummary }) {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<ExportOutcome | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const runExport = async () => {
    setBusy(true);
    setOutcome(null);
    let next: ExportOutcome;
    try {
      next = { ok: true, path: await exportConversationBundle(conversation.conversationId) };
    } catch (err) {
      next = { ok: false, error: messageOf(err) };
    }
    if (!mounted.current) return;
    setOutcome(next);
    setBusy(false);
  };

  const { lastSnapshotAt } = conversation;
  return (
    <li data-testid="conversation-export-row" className="flex items-start gap-3 border-t border-border py-2 first:border-t-0">
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm">{conversation.conversationTitle}</div>
        <div className="text-xs text-muted-foreground">
          {`${conversation.snapshotCount} snapshot · ${conversation.trackedFiles.length} 文件`}
          {lastSnapshotAt !== null && <span className="ml-1.5">{`· 最近 ${new Date(lastSnapshotAt).toLocaleString()}`}</span>}
        </div>
        {outcome?.ok === true && (
          <div className="mt-1 break-all font-mono text-xs text-success">{`✓ ${outcome.path}`}</div>
        )}
        {outcome?.ok === false && (
          <div role="alert" className="mt-1 flex items-start gap-1 text-xs text-destructive">
            <TriangleAlert className="mt-0.5 h-3.5 w-3.5 shrink-0" aria-hidden="true" />
            <span className="break-all">{outcome.error}</span>
          </div>
        )}
      </div>
      <button
        type="button"
        title="导出为 git bundle（每 snapshot = 1 commit）"
        disabled={busy}
        onClick={() => void runExport()}
        className="inline-flex shrink-0 items-center gap-1 rounded-md border border-border px-2 py-1 text-xs hover:bg-accent disabled:pointer-events-none disabled:opacity-50"
      >
        {busy ? (
          <>
            <LoaderCircle className="h-3.5 w-3.5 animate-spin" aria-hidden="true" />
            导出中
          </>
        ) : (
          <>
            <Package className="h-3.5 w-3.5" aria-hidden="true" />
            git bundle
          </>
        )}
      </button>
    </li>
  );
}

function GroupBox({ group, expanded, onToggle }: { group: HistoryWorkspaceGroup; expanded: boolean; onToggle: () => void }) {
  const Chevron = expanded ? ChevronDown : ChevronRight;
  return (
    <div data-testid="workspace-group" className="rounded-md border border-border">
      <button
        type="button"
        aria-expanded={expanded}
        onClick={onToggle}
        className="flex w-full items-start gap-2 px-3 py-2 text-left hover:bg-accent"
      >
        <Chevron className="mt-0.5 h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
        <div className="min-w-0 flex-1">
          <div className="truncate font-mono text-xs" title={group.workdirPath ?? undefined}>
            {group.workdirPath ?? "（默认沙箱 — 未设 workdir）"}
          </div>
          <div className="text-xs text-muted-foreground">
            {`${group.conversations.length} 个 conv · ${group.filesTouched.length} 个文件`}
          </div>
        </div>
      </button>
      {expanded && (
        <div className="border-t border-border px-3 py-2">
          <TrackedFileList paths={group.filesTouched} />
          <div className="mt-3 text-[11px] font-medium text-muted-foreground">Conversations</div>
          <ul>
            {group.conversations.map((c) => (
              <ConversationExportRow key={c.conversationId} conversation={c} />
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

export function FileHistoryOverviewCard() {
  const [groups, setGroups] = useState<HistoryWorkspaceGroup[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const mounted = useRef(true);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const next = await loadFileHistoryOverview();
      if (mounted.current) setGroups(next);
    } catch (err) {
      if (mounted.current) setError(messageOf(err));
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void load();
    return () => {
      mounted.current = false;
    };
  }, [load]);

  const toggle = (key: string) =>
    setExpanded((current) => {
      const next = new Set(current);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  return (
    <SettingsCard
      icon={<FolderTree className="h-5 w-5" aria-hidden="true" />}
      title="文件改动总览"
      subtitle="跨 conv 的 workspace 视图。看 YQ 在每个 workspace 上累计改过哪些文件。"
      trailing={
        <button
          type="button"
          title="刷新"
          aria-label="刷新"
          disabled={loading}
          onClick={() => void load()}
          className="rounded p-1 text-muted-foreground hover:bg-accent hover:text-accent-foreground disabled:pointer-events-none disabled:opacity-50"
        >
          <RefreshCw className={`h-3.5 w-3.5 ${loading ? "animate-spin" : ""}`} aria-hidden="true" />
        </button>
      }
    >
      <div data-testid="file-history-overview" className="flex flex-col gap-2 py-3">
        {loading && groups.length === 0 && (
          <div className="flex items-center gap-2 text-xs text-muted-foreground">
            <LoaderCircle className="h-3.5 w-3.5 animate-spin" aria-hidden="true" />
            加载中…
          </div>
        )}
        {error !== null && (
          <div role="alert" className="flex items-start gap-1 text-xs text-destructive">
            <TriangleAlert className="mt-0.5 h-3.5 w-3.5 shrink-0" aria-hidden="true" />
            <span className="break-all">{error}</span>
          </div>
        )}
        {!loading && groups.length === 0 && error === null && (
          <div className="text-xs text-muted-foreground">暂无 file-history 记录 — YQ 还没改过任何文件，或全部已删除。</div>
        )}
        {groups.map((group) => {
          const key = group.workdirPath ?? DEFAULT_GROUP_KEY;
          return <GroupBox key={key} group={group} expanded={expanded.has(key)} onToggle={() => toggle(key)} />;
        })}
      </div>
    </SettingsCard>
  );
}

/** Both cards, one after the other. */
export function FileHistorySettings() {
  return (
    <>
      <FileHistorySwitchCard />
      <FileHistoryOverviewCard />
    </>
  );
}
