// The library view: an overview of the Spaces, the file list of one Space,
// upload through the file picker or by dropping files on the page, item details
// and deletion. All state but the dialogs and menus lives in the library store.
import {
  AlertTriangle,
  BookOpen,
  CheckCircle2,
  ChevronRight,
  Clock,
  FolderOpen,
  Loader2,
  MoreHorizontal,
  Plus,
  Trash2,
  Upload,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { dialog, webview } from "../platform";
import { Button, Dialog, DialogFooter, useMenuFocus } from "../shell/kit";
import { EmptyState } from "../shell/kit/empty_state";
import { openPath, revealInFolder } from "../shell/os_opener";
import { subscribeEmbeddingDimension } from "./embedding_dimension";
import { getLibraryImporter, reindexItemAndReload, retryItemAndReload } from "./library_services";
import { subscribeItemChanges, type DeleteSpaceMode, type KnowledgeItem, type Space } from "./library_repo";
import {
  createSpaceAndReload,
  deleteItemAndReload,
  deleteSpaceAndReload,
  getLibraryRepo,
  getLibraryState,
  reloadItems,
  reloadLibrary,
  selectSpace,
  useLibraryState,
} from "./library_ui_store";
import {
  displayNameOf,
  fileBadge,
  indexStatusDisplay,
  isPageReadable,
  needsPolling,
  OTHER_DIMENSION_TEXT,
  PAGE_READABLE_EXTENSIONS,
  POLL_INTERVAL_MS,
  positionInside,
  sizeText,
  SPACE_COLORS,
  timeText,
  type BadgeColor,
} from "./library_page_format";

const BADGE_CLASS: Record<BadgeColor, string> = {
  red: "bg-red-500/10 text-red-600",
  blue: "bg-blue-500/10 text-blue-600",
  green: "bg-emerald-500/10 text-emerald-600",
  orange: "bg-orange-500/10 text-orange-600",
  violet: "bg-violet-500/10 text-violet-600",
  grey: "bg-muted text-muted-foreground",
};

/** Imports the files into the current Space (the default one when none is shown), then reloads. */
async function importPaths(paths: readonly string[], via: "drop" | "upload"): Promise<void> {
  const failedLog = via === "drop" ? "[library] 拖拽导入失败:" : "[library] 导入失败:";
  const errorLog = via === "drop" ? "[library] 拖拽导入异常:" : "[library] 导入异常:";
  try {
    const target = getLibraryState().currentSpaceId;
    const result = await getLibraryImporter().importFiles({
      files: paths.map((absPath) => ({ absPath, fileName: displayNameOf(absPath) })),
      targetSpaceId: target,
    });
    if (result.failed.length > 0) console.warn(failedLog, result.failed);
    const first = result.imported[0];
    if (target === null && first?.spaceId) await selectSpace(first.spaceId);
  } catch (err) {
    console.error(errorLog, err);
  }
  await reloadLibrary().catch((err: unknown) => console.warn("[library] 刷新失败:", err));
}

/** The index status of an item; `otherDimension`: indexed, but with another model's dimension. */
export function IndexStatus({ status, otherDimension = false }: { status: string; otherDimension?: boolean }) {
  const display = otherDimension ? ({ icon: "warning", tone: "warning", text: OTHER_DIMENSION_TEXT } as const) : indexStatusDisplay(status);
  const tone = { success: "text-success", primary: "text-primary", muted: "text-muted-foreground", warning: "text-warning" }[display.tone];
  const Icon = { check: CheckCircle2, spinner: Loader2, clock: Clock, warning: AlertTriangle }[display.icon];
  return (
    <span
      data-testid="index-status"
      data-status={otherDimension ? "other_dimension" : status}
      className={`inline-flex shrink-0 items-center gap-1 text-xs ${tone}`}
    >
      <Icon className={`h-3.5 w-3.5 ${display.icon === "spinner" ? "animate-spin" : ""}`} aria-hidden="true" />
      {display.text}
    </span>
  );
}

function FileBadge({ name }: { name: string }) {
  const badge = fileBadge(name);
  return (
    <span
      data-testid="file-badge"
      className={`inline-flex h-7 w-10 shrink-0 items-center justify-center rounded text-[10px] font-bold ${BADGE_CLASS[badge.color]}`}
    >
      {badge.text}
    </span>
  );
}

function CreateSpaceDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [name, setName] = useState("");
  const [color, setColor] = useState<string>(SPACE_COLORS[0]);
  const inputRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!open) return;
    setName("");
    setColor(SPACE_COLORS[0]);
    const timer = setTimeout(() => inputRef.current?.focus(), 0);
    return () => clearTimeout(timer);
  }, [open]);
  const trimmed = name.trim();
  const create = () => {
    if (trimmed === "") return;
    onClose();
    createSpaceAndReload(trimmed, color).catch((err: unknown) => console.error("[library] 新建 Space 失败:", err));
  };
  return (
    <Dialog open={open} onClose={onClose} title="新建 Space" width="sm">
      <label className="block text-xs font-medium text-muted-foreground" htmlFor="new-space-name">
        名称
      </label>
      <input
        id="new-space-name"
        ref={inputRef}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing) {
            e.preventDefault();
            create();
          }
        }}
        placeholder="例如：项目笔记 / 研究资料 / 开发文档"
        className="mt-1 w-full rounded-md border border-border bg-background px-3 py-1.5 text-sm outline-none focus:border-primary"
      />
      <div className="mt-4 text-xs font-medium text-muted-foreground">颜色</div>
      <div className="mt-2 flex items-center gap-2" role="radiogroup" aria-label="颜色">
        {SPACE_COLORS.map((c) => (
          <button
            key={c}
            type="button"
            role="radio"
            aria-checked={c === color}
            title={c}
            onClick={() => setColor(c)}
            className={`rounded-full transition-all ${c === color ? "h-7 w-7" : "h-5 w-5"}`}
            style={{ backgroundColor: c, ...(c === color ? { outline: `2px solid ${c}`, outlineOffset: "2px" } : {}) }}
          />
        ))}
      </div>
      <DialogFooter>
        <Button onClick={onClose}>取消</Button>
        <Button variant="primary" disabled={trimmed === ""} onClick={create}>
          创建
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

interface OfferedSpace {
  id: string;
  name: string;
  count: number;
}

function DeleteSpaceDialog({ offered, onClose }: { offered: OfferedSpace | null; onClose: () => void }) {
  const confirm = (mode: DeleteSpaceMode) => {
    if (!offered) return;
    onClose();
    deleteSpaceAndReload(offered.id, mode).catch((err: unknown) => console.error("[library] 删除 Space 失败:", err));
  };
  return (
    <Dialog open={offered !== null} onClose={onClose} title={`删除 Space「${offered?.name ?? ""}」`} width="sm">
      {offered && offered.count === 0 ? (
        <>
          <p className="text-sm">该 Space 为空,可直接删除。</p>
          <DialogFooter>
            <Button onClick={onClose}>取消</Button>
            <Button variant="destructive" onClick={() => confirm("movetodefault")}>
              删除
            </Button>
          </DialogFooter>
        </>
      ) : (
        <>
          <p className="text-sm">
            该 Space 内有 <strong>{offered?.count}</strong> 份资料。 选择资料的去向:
          </p>
          <DialogFooter>
            <Button onClick={onClose}>取消</Button>
            <Button variant="destructive" onClick={() => confirm("cascade")}>
              连资料一起删
            </Button>
            <Button variant="primary" onClick={() => confirm("movetodefault")}>
              保留资料,移到默认 Space
            </Button>
          </DialogFooter>
        </>
      )}
    </Dialog>
  );
}

function SpaceOverview({ spaces, onOfferDelete }: { spaces: readonly Space[]; onOfferDelete: (s: OfferedSpace) => void }) {
  const [counts, setCounts] = useState<ReadonlyMap<string, number>>(new Map());
  useEffect(() => {
    let live = true;
    const repo = getLibraryRepo();
    void Promise.all(
      spaces.map(async (s) => [s.id, await repo.listItems(s.id).then((items) => items.length, () => 0)] as const),
    ).then((pairs) => {
      if (live) setCounts(new Map(pairs));
    });
    return () => {
      live = false;
    };
  }, [spaces]);

  if (spaces.length === 0) {
    return (
      <EmptyState
        icon={BookOpen}
        title="还没有 Space"
        hint="Space 是资料库的隔离上下文。点右上角「新建 Space」创建第一个知识空间，把 PDF / Markdown / 笔记按主题归到一起，AI 在该 Space 内做 library_search 时只翻这个范围。"
      />
    );
  }
  return (
    <div className="grid grid-cols-2 gap-3 p-5 md:grid-cols-3 xl:grid-cols-4" data-testid="space-grid">
      {spaces.map((space) => {
        const count = counts.get(space.id) ?? 0;
        return (
          <div
            key={space.id}
            role="button"
            tabIndex={0}
            data-space-id={space.id}
            aria-label={space.name}
            onClick={() => void selectSpace(space.id)}
            onKeyDown={(e) => {
              if (e.target !== e.currentTarget) return;
              if (e.key === "Enter" || e.key === " ") {
                e.preventDefault();
                void selectSpace(space.id);
              }
            }}
            className="group relative flex cursor-pointer flex-col gap-3 rounded-lg border border-border bg-card p-4 text-left outline-none transition-colors hover:border-primary/50 hover:bg-accent/40 focus-visible:ring-2 focus-visible:ring-ring"
          >
            <span
              aria-hidden="true"
              className={`h-9 w-9 rounded-md ${space.color ? "" : "bg-primary/15"}`}
              style={space.color ? { backgroundColor: space.color } : undefined}
            />
            <div className="min-w-0">
              <div className="truncate text-sm font-semibold">{space.name}</div>
              <div className="text-xs text-muted-foreground">{count} 份资料</div>
            </div>
            {!space.isDefault && (
              <button
                type="button"
                title="删除 Space"
                aria-label={`删除 Space ${space.name}`}
                onClick={(e) => {
                  e.stopPropagation();
                  onOfferDelete({ id: space.id, name: space.name, count });
                }}
                className="absolute right-2 top-2 rounded p-1 text-muted-foreground opacity-0 transition-opacity hover:bg-destructive/10 hover:text-destructive focus:opacity-100 group-hover:opacity-100"
              >
                <Trash2 className="h-3.5 w-3.5" aria-hidden="true" />
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}

function DetailField({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div>
      <div className="text-xs text-muted-foreground">{label}</div>
      <div className="mt-0.5 text-sm">{children}</div>
    </div>
  );
}

const PREVIEW_MAX_CHARS = 1500;

function ItemDetailDialog({
  item,
  otherDimension,
  open,
  onClose,
}: {
  item: KnowledgeItem;
  otherDimension: boolean;
  open: boolean;
  onClose: () => void;
}) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    let live = true;
    getLibraryRepo()
      .getExtractedText(item.id)
      .then(
        (t) => live && setText(t),
        (err: unknown) => console.warn("[library] 读取提取文本失败:", err),
      );
    return () => {
      live = false;
    };
  }, [open, item.id]);
  const preview = text ? (text.length > PREVIEW_MAX_CHARS ? `${text.slice(0, PREVIEW_MAX_CHARS)}…` : text) : null;
  return (
    <Dialog open={open} onClose={onClose} title={item.displayName} width="md">
      <div className="grid grid-cols-2 gap-x-6 gap-y-3">
        <DetailField label="类型">{item.mimeType || "—"}</DetailField>
        <DetailField label="大小">{sizeText(item.sizeBytes)}</DetailField>
        <DetailField label="索引">
          <IndexStatus status={item.indexStatus} otherDimension={otherDimension} />
        </DetailField>
        <DetailField label="摘要">{item.summaryStatus || "—"}</DetailField>
        <DetailField label="创建">{timeText(item.createdAt)}</DetailField>
        <DetailField label="更新">{timeText(item.updatedAt)}</DetailField>
      </div>
      {item.aiSummary && (
        <section className="mt-5">
          <h3 className="text-xs font-semibold text-muted-foreground">AI 摘要</h3>
          <p className="mt-1 whitespace-pre-wrap text-sm">{item.aiSummary}</p>
        </section>
      )}
      {preview && (
        <section className="mt-5">
          <h3 className="text-xs font-semibold text-muted-foreground">提取文本（预览）</h3>
          <pre
            data-testid="extracted-preview"
            className="mt-1 max-h-64 overflow-auto whitespace-pre-wrap rounded-md border border-border bg-muted/40 p-3 font-mono text-xs"
          >
            {preview}
          </pre>
        </section>
      )}
      <DialogFooter>
        <Button onClick={onClose}>关闭</Button>
      </DialogFooter>
    </Dialog>
  );
}

/** Why a failed item failed: whatever ends an item as failed writes the reason into its failed summary. */
function failureReason(item: KnowledgeItem): string | null {
  return item.indexStatus === "failed" && item.summaryStatus === "failed" ? item.aiSummary : null;
}

interface ItemRowProps {
  item: KnowledgeItem;
  /** Indexed with another dimension than the embedding model's now. */
  otherDimension: boolean;
  menuOpen: boolean;
  onMenu: (open: boolean) => void;
}

function ItemRow({ item, otherDimension, menuOpen, onMenu }: ItemRowProps) {
  const [detailOpen, setDetailOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const popupRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  useMenuFocus(popupRef, menuOpen, { onClose: () => onMenu(false), opener: buttonRef });
  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) onMenu(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [menuOpen, onMenu]);

  const entry = (label: string, action: () => void, destructive = false) => (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      onClick={() => {
        onMenu(false);
        action();
      }}
      className={`block w-full px-3 py-1.5 text-left text-sm hover:bg-accent ${destructive ? "text-destructive" : ""}`}
    >
      {label}
    </button>
  );
  const local = item.localPath;
  const failure = failureReason(item);
  return (
    <li data-item-id={item.id} className="group flex items-center gap-3 border-b border-border px-5 py-2.5 last:border-b-0 hover:bg-accent/30">
      <FileBadge name={item.displayName} />
      <span className="min-w-0 flex-1">
        <span className="block truncate text-sm" title={item.displayName}>
          {item.displayName}
        </span>
        {failure && (
          <span data-testid="index-error" className="line-clamp-2 break-words text-xs text-muted-foreground" title={failure}>
            {failure}
          </span>
        )}
      </span>
      <IndexStatus status={item.indexStatus} otherDimension={otherDimension} />
      <span className="w-20 shrink-0 text-right text-xs tabular-nums text-muted-foreground">{sizeText(item.sizeBytes)}</span>
      <span className="w-24 shrink-0 text-right text-xs tabular-nums text-muted-foreground">{timeText(item.updatedAt)}</span>
      <div ref={menuRef} className="relative shrink-0">
        <button
          ref={buttonRef}
          type="button"
          title="更多"
          aria-label={`${item.displayName} 的菜单`}
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={() => onMenu(!menuOpen)}
          className={`rounded p-1 text-muted-foreground hover:bg-accent ${menuOpen ? "opacity-100" : "opacity-0 focus:opacity-100 group-hover:opacity-100"}`}
        >
          <MoreHorizontal className="h-4 w-4" aria-hidden="true" />
        </button>
        {menuOpen && (
          <div ref={popupRef} role="menu" className="absolute right-0 top-full z-20 mt-1 w-44 rounded-md border border-border bg-popover py-1 shadow-lg">
            {local &&
              entry("打开", () => {
                void openPath(local).catch((err: unknown) => console.warn("[library] 打开失败:", err));
              })}
            {local &&
              entry("在文件管理器中显示", () => {
                void revealInFolder(local).catch((err: unknown) => console.warn("[library] 显示失败:", err));
              })}
            {(item.indexStatus === "failed" || otherDimension) &&
              entry("重试", () => {
                const retried = otherDimension ? reindexItemAndReload(item.id) : retryItemAndReload(item.id);
                void retried.catch((err: unknown) => console.error("[library] 重试失败:", err));
              })}
            {entry("详情", () => setDetailOpen(true))}
            {entry(
              "删除",
              () => {
                void dialog
                  .confirm(`删除「${item.displayName}」？此操作不可撤销。`)
                  .then((yes) => (yes ? deleteItemAndReload(item.id) : undefined))
                  .catch((err: unknown) => console.error("[library] 删除资料失败:", err));
              },
              true,
            )}
          </div>
        )}
      </div>
      <ItemDetailDialog item={item} otherDimension={otherDimension} open={detailOpen} onClose={() => setDetailOpen(false)} />
    </li>
  );
}

function SpaceFiles({ items, otherDimension }: { items: readonly KnowledgeItem[]; otherDimension: ReadonlySet<string> }) {
  const [menuFor, setMenuFor] = useState<string | null>(null);
  if (items.length === 0) {
    return <EmptyState icon={FolderOpen} title="这个 Space 是空的" hint="点右上角「上传文件」导入资料" />;
  }
  return (
    <ul aria-label="资料列表">
      {items.map((item) => (
        <ItemRow
          key={item.id}
          item={item}
          otherDimension={otherDimension.has(item.id)}
          menuOpen={menuFor === item.id}
          onMenu={(open) => setMenuFor((current) => (open ? item.id : current === item.id ? null : current))}
        />
      ))}
    </ul>
  );
}

/** Refreshes the current Space's items every 2 seconds while one of them is still being processed. */
export function usePollingWhileBusy(spaceId: string | null, items: readonly KnowledgeItem[]): void {
  const busy = spaceId !== null && needsPolling(items);
  useEffect(() => {
    if (!busy) return;
    const timer = setInterval(() => {
      reloadItems().catch((err: unknown) => console.warn("[library] 刷新失败:", err));
    }, POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [busy, spaceId]);
}

/**
 * Reloads the shown items when a job sets one's status (whichever queue of the program runs
 * it) and when the embedding model's dimension changes, so a failure or the end of an
 * indexing shows at once.
 */
function useReloadOnChanges(): void {
  useEffect(() => {
    const reload = () => {
      if (getLibraryState().currentSpaceId === null) return;
      reloadItems().catch((err: unknown) => console.warn("[library] 刷新失败:", err));
    };
    const offItems = subscribeItemChanges(reload);
    const offDimension = subscribeEmbeddingDimension(reload);
    return () => {
      offItems();
      offDimension();
    };
  }, []);
}

async function pickAndImport(): Promise<void> {
  let picked: string[] | null;
  try {
    picked = await dialog.open({
      multiple: true,
      filters: [{ name: "可索引文件", extensions: [...PAGE_READABLE_EXTENSIONS] }],
    });
  } catch (err) {
    console.error("[library] 打开文件选择器失败:", err);
    return;
  }
  if (!picked || picked.length === 0) return;
  await importPaths(picked, "upload");
}

export function LibraryPage() {
  const { currentSpaceId, spaces, items, otherDimension } = useLibraryState();
  const [dragging, setDragging] = useState(false);
  const [creating, setCreating] = useState(false);
  const [offered, setOffered] = useState<OfferedSpace | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    reloadLibrary().catch((err: unknown) => console.warn("[library] 刷新失败:", err));
  }, []);
  useEffect(() => {
    if (currentSpaceId !== null) reloadItems().catch((err: unknown) => console.warn("[library] 刷新失败:", err));
  }, [currentSpaceId]);
  usePollingWhileBusy(currentSpaceId, items);
  useReloadOnChanges();

  const inside = useCallback((position: { x: number; y: number }) => {
    const rect = rootRef.current?.getBoundingClientRect();
    return rect ? positionInside(position, rect, window.devicePixelRatio) : false;
  }, []);

  useEffect(() => {
    let unlisten: (() => unknown) | null = null;
    let gone = false;
    webview
      .onDragDropEvent((event) => {
        if (event.type === "enter" || event.type === "over") setDragging(inside(event.position));
        else if (event.type === "leave") setDragging(false);
        else {
          setDragging(false);
          if (!inside(event.position)) return;
          const readable = event.paths.filter(isPageReadable);
          if (readable.length > 0) void importPaths(readable, "drop");
        }
      })
      .then(
        (fn) => {
          if (gone) void fn();
          else unlisten = fn;
        },
        (err: unknown) => console.warn("[library] 监听拖拽失败:", err),
      );
    return () => {
      gone = true;
      void unlisten?.();
    };
  }, [inside]);

  const current = currentSpaceId !== null ? spaces.find((s) => s.id === currentSpaceId) : undefined;
  return (
    <div ref={rootRef} data-testid="library-page" className="relative flex h-full min-h-0 flex-col">
      <header className="flex shrink-0 items-center gap-1.5 border-b border-border px-5 py-3">
        <button
          type="button"
          onClick={() => void selectSpace(null)}
          className={`rounded px-1.5 py-0.5 text-sm ${currentSpaceId === null ? "font-semibold text-foreground" : "text-muted-foreground hover:text-foreground"}`}
        >
          资料库
        </button>
        {currentSpaceId !== null && (
          <>
            <ChevronRight className="h-4 w-4 text-muted-foreground" aria-hidden="true" />
            <span className="truncate text-sm font-semibold">{current?.name ?? ""}</span>
          </>
        )}
        <div className="ml-auto">
          {currentSpaceId === null ? (
            <Button onClick={() => setCreating(true)}>
              <Plus className="h-4 w-4" aria-hidden="true" />
              新建 Space
            </Button>
          ) : (
            <Button variant="primary" onClick={() => void pickAndImport()}>
              <Upload className="h-4 w-4" aria-hidden="true" />
              上传文件
            </Button>
          )}
        </div>
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto">
        {currentSpaceId === null ? <SpaceOverview spaces={spaces} onOfferDelete={setOffered} /> : <SpaceFiles items={items} otherDimension={otherDimension} />}
      </div>
      {dragging && (
        <div
          data-testid="drop-overlay"
          className="pointer-events-none absolute inset-3 z-30 flex items-center justify-center rounded-lg border-2 border-dashed border-primary bg-primary/5 text-sm font-medium text-primary"
        >
          松开导入到资料库
        </div>
      )}
      <CreateSpaceDialog open={creating} onClose={() => setCreating(false)} />
      <DeleteSpaceDialog offered={offered} onClose={() => setOffered(null)} />
    </div>
  );
}

export default LibraryPage;
