// The "记忆" section of the settings page: every memory, pinned first, with
// its type, age, pin toggle and deletion. The list reloads whenever the store
// reports a change (also changes made by the tools and the background jobs).
import { Brain, ChevronDown, ChevronRight, Pin, PinOff, Trash2 } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { Badge, Button, Dialog, DialogFooter, SettingsCard, type BadgeVariant } from "../shell/kit";
import { otherDimensionNote, type MemoryRepo } from "./memory_repo";
import { memoryTypeLabel, type MemoryRecord } from "./types";

export type MemorySettingsStore = Pick<MemoryRepo, "listAll" | "subscribe" | "setPinned" | "delete" | "dimensionReport">;

const BADGE_STYLE: Record<string, BadgeVariant> = {
  user: "info",
  feedback: "success",
  project: "warning",
  reference: "neutral",
  student: "success",
  class: "warning",
  subject: "neutral",
  teaching: "info",
};

/** The label and badge style of a memory type. */
export function memoryTypeBadge(type: string): { label: string; variant: BadgeVariant } {
  return { label: memoryTypeLabel(type), variant: BADGE_STYLE[type] ?? "neutral" };
}

/** How long ago a memory changed: "刚刚", "<n>m", "<n>h", "<n>d", then "<month>/<day>". */
export function memoryAgeText(updatedAt: number, now = Date.now()): string {
  const seconds = (now - updatedAt) / 1000;
  if (seconds < 60) return "刚刚";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)}h`;
  if (seconds < 7 * 86_400) return `${Math.floor(seconds / 86_400)}d`;
  const date = new Date(updatedAt);
  return `${date.getMonth() + 1}/${date.getDate()}`;
}

/** Pinned first, then the newest change first. */
export function sortMemoriesForList(list: readonly MemoryRecord[]): MemoryRecord[] {
  return [...list].sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.updatedAt - a.updatedAt);
}

function MemoryRow({
  memory,
  onTogglePin,
  onDelete,
}: {
  memory: MemoryRecord;
  onTogglePin: () => void;
  onDelete: () => void;
}) {
  const [expanded, setExpanded] = useState(false);
  const badge = memoryTypeBadge(memory.type);
  const toggle = () => setExpanded((v) => !v);
  return (
    <li data-memory-id={memory.id} className="border-b border-border last:border-b-0">
      <div
        role="button"
        tabIndex={0}
        aria-expanded={expanded}
        onClick={toggle}
        onKeyDown={(event) => {
          if (event.target !== event.currentTarget) return;
          if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            toggle();
          }
        }}
        className="group flex cursor-pointer items-center gap-2 py-2.5 outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        {expanded ? (
          <ChevronDown className="h-3.5 w-3.5 shrink-0 text-muted-foreground" aria-hidden="true" />
        ) : (
          <ChevronRight className="h-3.5 w-3.5 shrink-0 text-muted-foreground" aria-hidden="true" />
        )}
        <Badge label={badge.label} variant={badge.variant} />
        <span
          data-testid="memory-name"
          className={`flex shrink-0 items-center gap-1 text-sm font-medium ${memory.pinned ? "text-primary" : ""}`}
        >
          {memory.name}
          {memory.pinned && <Pin className="h-3 w-3" aria-label="已置顶" />}
        </span>
        <span className="min-w-0 flex-1 truncate text-xs text-muted-foreground">{memory.description}</span>
        <span className="shrink-0 text-xs tabular-nums text-muted-foreground">{memoryAgeText(memory.updatedAt)}</span>
        <button
          type="button"
          title={memory.pinned ? "取消置顶" : "置顶(召回时优先)"}
          aria-label={memory.pinned ? "取消置顶" : "置顶(召回时优先)"}
          onClick={(event) => {
            event.stopPropagation();
            onTogglePin();
          }}
          className="shrink-0 rounded p-1 text-muted-foreground hover:bg-accent hover:text-accent-foreground"
        >
          {memory.pinned ? <PinOff className="h-3.5 w-3.5" aria-hidden="true" /> : <Pin className="h-3.5 w-3.5" aria-hidden="true" />}
        </button>
        <button
          type="button"
          title="删除"
          aria-label="删除"
          onClick={(event) => {
            event.stopPropagation();
            onDelete();
          }}
          className="shrink-0 rounded p-1 text-muted-foreground hover:bg-destructive/10 hover:text-destructive"
        >
          <Trash2 className="h-3.5 w-3.5" aria-hidden="true" />
        </button>
      </div>
      {expanded && (
        <div className="pb-3 pl-6">
          <div data-testid="memory-content" className="whitespace-pre-wrap break-words text-sm">
            {memory.content}
          </div>
          {memory.embeddingModel && (
            <div className="mt-1.5 text-[11px] text-muted-foreground">
              embedding: {memory.embeddingModel} · dim {memory.dim}
            </div>
          )}
        </div>
      )}
    </li>
  );
}

export function MemorySettings({ store }: { store: MemorySettingsStore }) {
  const [list, setList] = useState<MemoryRecord[]>([]);
  const [offered, setOffered] = useState<MemoryRecord | null>(null);

  const [note, setNote] = useState("");

  const reload = useCallback(() => {
    store.listAll().then(
      (all) => setList(sortMemoriesForList(all)),
      (err: unknown) => console.warn("[memory-settings] 读取记忆失败:", err),
    );
    store.dimensionReport().then(
      (report) => setNote(otherDimensionNote(report)),
      (err: unknown) => console.warn("[memory-settings] 读取 embedding 维度失败:", err),
    );
  }, [store]);

  useEffect(() => {
    reload();
    return store.subscribe(reload);
  }, [store, reload]);

  const run = (operation: () => Promise<void>) => {
    // A failed operation leaves the list as it was; a successful one reloads through the change notice.
    operation().catch((err: unknown) => console.warn("[memory-settings] 操作失败:", err));
  };

  return (
    <SettingsCard
      icon={<Brain className="h-4 w-4" aria-hidden="true" />}
      title="记忆"
      subtitle={list.length > 0 ? `AI 记住的关于你的信息 · ${list.length} 条` : "AI 记住的关于你的信息"}
    >
      {note !== "" && (
        <p role="note" className="mb-2 rounded-md border border-warning/40 bg-warning/10 px-3 py-2 text-xs text-warning">
          {note}
        </p>
      )}
      {list.length === 0 ? (
        <p className="py-4 text-sm text-muted-foreground">还没有记忆。对话中说「帮我记住…」，AI 会用 save_memory 工具自动保存。</p>
      ) : (
        <ul aria-label="记忆列表">
          {list.map((memory) => (
            <MemoryRow
              key={memory.id}
              memory={memory}
              onTogglePin={() => run(() => store.setPinned(memory.id, !memory.pinned))}
              onDelete={() => setOffered(memory)}
            />
          ))}
        </ul>
      )}
      <Dialog open={offered !== null} onClose={() => setOffered(null)} title="删除记忆" width="sm">
        <p className="text-sm">
          &quot;{offered?.name}&quot; 删除后无法恢复，AI 也会忘记这条信息。
        </p>
        <DialogFooter>
          <Button onClick={() => setOffered(null)}>取消</Button>
          <Button
            variant="destructive"
            onClick={() => {
              const target = offered;
              setOffered(null);
              if (target) run(() => store.delete(target.id));
            }}
          >
            删除
          </Button>
        </DialogFooter>
      </Dialog>
    </SettingsCard>
  );
}
