// The sidebar's conversation list: conversations with a chosen working folder
// grouped under that folder ("项目"), the others below ("对话"); a menu per row
// to rename, open the folder, copy the id or delete.
import {
  ChevronDown,
  ChevronRight,
  Copy,
  Folder,
  FolderOpen,
  MessageSquare,
  MoreHorizontal,
  Pencil,
  Plus,
  Trash2,
} from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { ImeEnterGuard } from "../shell/auth";
import { Button, Dialog, DialogFooter, toast } from "../shell/kit";
import { setView } from "../shell/shell_store";
import { ContextMenu, useContextMenu, type ContextMenuItem } from "./context_menu";
import {
  deleteConversation,
  formatRelativeTime,
  groupConversations,
  loadConversations,
  readCollapsedGroups,
  renameConversation,
  selectConversation,
  setPendingWorkdir,
  startNewConversation,
  useConversationState,
  writeCollapsedGroups,
  type ConversationSummary,
  type WorkspaceGroup,
} from "./conversation_store";
import { EmptyState } from "./empty_state";
import { openConversationFolder } from "./open_folder";
import { streamingConversations, subscribeStreamingConversations } from "./blocks";

const EMPTY_HINT = '点击上方"新对话"开始，YQ 会引导你选 workspace 然后开始对话。';

/** Whether the conversation's turn is running, from the set of streaming conversations. */
function useStreaming(conversationId: string): boolean {
  return useSyncExternalStore(subscribeStreamingConversations, () => streamingConversations().has(conversationId));
}

/** The current time, refreshed every minute so relative times move on. */
function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

async function copyConversationId(conversationId: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(conversationId);
    toast.success("已复制对话 ID");
  } catch {
    toast.error("复制失败");
  }
}

function ConversationRow({
  conversation,
  active,
  now,
  onMenu,
  onMenuButton,
}: {
  conversation: ConversationSummary;
  active: boolean;
  now: number;
  onMenu: (event: React.MouseEvent, conversation: ConversationSummary) => void;
  onMenuButton: (button: HTMLElement, conversation: ConversationSummary) => void;
}) {
  const streaming = useStreaming(conversation.id);
  const open = () => {
    selectConversation(conversation.id);
    setView("chat");
  };
  return (
    <div
      role="button"
      tabIndex={0}
      data-conversation-id={conversation.id}
      aria-current={active ? "true" : undefined}
      onClick={open}
      onKeyDown={(event) => {
        if (event.key === "Enter" && event.target === event.currentTarget) open();
      }}
      onContextMenu={(event) => onMenu(event, conversation)}
      className={`group/row relative flex cursor-pointer items-center gap-1 rounded-md py-1.5 pr-1 pl-3 transition-colors ${
        active ? "bg-primary/10" : "hover:bg-accent"
      }`}
    >
      {active && <span aria-hidden="true" className="absolute top-1.5 bottom-1.5 left-0 w-0.5 rounded-full bg-primary" />}
      <div className="min-w-0 flex-1">
        <div
          title={conversation.title}
          className={`truncate text-sm ${active ? "font-semibold text-primary" : "text-foreground"}`}
        >
          {conversation.title}
        </div>
        <div className="flex items-center gap-1 text-xs text-muted-foreground">
          {streaming ? (
            <>
              <span aria-hidden="true" className="h-1.5 w-1.5 animate-pulse rounded-full bg-primary" />
              <span className="animate-pulse">进行中…</span>
            </>
          ) : (
            <span>{formatRelativeTime(now, conversation.updatedAt)}</span>
          )}
        </div>
      </div>
      <button
        type="button"
        title="操作"
        aria-label="操作"
        onClick={(event) => {
          event.stopPropagation();
          onMenuButton(event.currentTarget, conversation);
        }}
        className="shrink-0 rounded p-1 text-muted-foreground opacity-0 transition-opacity group-hover/row:opacity-100 hover:bg-background hover:text-foreground focus-visible:opacity-100"
      >
        <MoreHorizontal className="h-4 w-4" aria-hidden="true" />
      </button>
    </div>
  );
}

function GroupHeader({
  group,
  collapsed,
  onToggle,
}: {
  group: WorkspaceGroup;
  collapsed: boolean;
  onToggle: () => void;
}) {
  const FolderIcon = collapsed ? Folder : FolderOpen;
  const Chevron = collapsed ? ChevronRight : ChevronDown;
  return (
    <div
      title={group.workdirPath}
      data-workspace-path={group.workdirPath}
      className="group/header flex items-center gap-1 rounded-md px-1.5 py-1 text-sm text-muted-foreground hover:bg-accent"
    >
      <FolderIcon className="h-4 w-4 shrink-0" aria-hidden="true" />
      <button type="button" onClick={onToggle} className="min-w-0 flex-1 truncate text-left font-medium text-foreground">
        {group.displayName}
      </button>
      <span className="shrink-0 text-xs tabular-nums">{group.conversations.length}</span>
      <button
        type="button"
        title={`在「${group.displayName}」下新建对话`}
        aria-label={`在「${group.displayName}」下新建对话`}
        onClick={() => {
          startNewConversation();
          setPendingWorkdir(group.workdirPath);
          setView("chat");
        }}
        className="shrink-0 rounded p-0.5 opacity-0 transition-opacity group-hover/header:opacity-100 hover:bg-background hover:text-foreground focus-visible:opacity-100"
      >
        <Plus className="h-3.5 w-3.5" aria-hidden="true" />
      </button>
      <button
        type="button"
        title={collapsed ? "展开" : "折叠"}
        aria-label={collapsed ? "展开" : "折叠"}
        aria-expanded={!collapsed}
        onClick={onToggle}
        className="shrink-0 rounded p-0.5 hover:bg-background hover:text-foreground"
      >
        <Chevron className="h-3.5 w-3.5" aria-hidden="true" />
      </button>
    </div>
  );
}

function SectionLabel({ children, spaced }: { children: string; spaced: boolean }) {
  return (
    <div className={`px-1.5 pb-1 text-xs font-medium tracking-wide text-muted-foreground ${spaced ? "mt-4" : "mt-1"}`}>
      {children}
    </div>
  );
}

function RenameDialog({ conversation, onClose }: { conversation: ConversationSummary; onClose: () => void }) {
  const [text, setText] = useState(conversation.title);
  const inputRef = useRef<HTMLInputElement>(null);
  const guard = useRef(new ImeEnterGuard()).current;
  // After the dialog has focused its panel.
  useEffect(() => {
    inputRef.current?.focus();
    inputRef.current?.select();
  }, []);

  const confirm = () => {
    onClose();
    const title = text.trim();
    if (title === "" || title === conversation.title) return;
    renameConversation(conversation.id, title).catch((err: unknown) => {
      console.error("[chat] 重命名对话失败:", err);
    });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter" && event.key !== "Escape") return;
    // The field handles both keys itself; while an input method is composing it does neither.
    event.stopPropagation();
    if (guard.isImeEnter(event)) return;
    event.preventDefault();
    if (event.key === "Enter") confirm();
    else onClose();
  };

  return (
    <Dialog open onClose={onClose} title="重命名" width="sm">
      <input
        ref={inputRef}
        value={text}
        aria-label="对话标题"
        onChange={(event) => setText(event.target.value)}
        onKeyDown={onKeyDown}
        onCompositionStart={guard.onCompositionStart}
        onCompositionEnd={guard.onCompositionEnd}
        className="w-full rounded-md border border-input bg-background px-3 py-2 text-sm text-foreground"
      />
      <DialogFooter>
        <Button onClick={onClose}>取消</Button>
        <Button variant="primary" onClick={confirm}>
          确定
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

function DeleteDialog({ conversation, onClose }: { conversation: ConversationSummary; onClose: () => void }) {
  return (
    <Dialog
      open
      onClose={onClose}
      title="删除对话"
      description={`"${conversation.title}" 的所有消息会一起删除,无法恢复。`}
      width="sm"
    >
      <DialogFooter>
        <Button onClick={onClose}>取消</Button>
        <Button
          variant="destructive"
          onClick={() => {
            onClose();
            deleteConversation(conversation.id).catch((err: unknown) => {
              console.error("[chat] 删除对话失败:", err);
            });
          }}
        >
          删除
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

export function ConversationList() {
  const { activeId, conversations, pendingNew } = useConversationState();
  const { flatConversations, workspaces } = useMemo(() => groupConversations(conversations), [conversations]);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => readCollapsedGroups());
  const now = useMinuteClock();
  const menu = useContextMenu();
  const { openAtPointer, openAnchored } = menu;
  const [menuTarget, setMenuTarget] = useState<ConversationSummary | null>(null);
  const [renaming, setRenaming] = useState<ConversationSummary | null>(null);
  const [deleting, setDeleting] = useState<ConversationSummary | null>(null);

  useEffect(() => {
    loadConversations().catch((err: unknown) => {
      console.error("[chat] 加载对话列表失败:", err);
    });
  }, []);

  // The newest conversation opens whenever none is shown and no new page is pending.
  const first = conversations[0]?.id;
  useEffect(() => {
    if (activeId === null && !pendingNew && first !== undefined) selectConversation(first);
  }, [activeId, pendingNew, first]);

  const toggleGroup = useCallback((path: string) => {
    setCollapsed((current) => {
      const next = new Set(current);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      writeCollapsedGroups(next);
      return next;
    });
  }, []);

  const onRowMenu = useCallback(
    (event: React.MouseEvent, conversation: ConversationSummary) => {
      setMenuTarget(conversation);
      openAtPointer(event);
    },
    [openAtPointer],
  );
  const onRowMenuButton = useCallback(
    (button: HTMLElement, conversation: ConversationSummary) => {
      setMenuTarget(conversation);
      openAnchored(button, "down");
    },
    [openAnchored],
  );

  const menuItems: ContextMenuItem[] = menuTarget
    ? [
        { icon: Pencil, label: "重命名", onClick: () => setRenaming(menuTarget) },
        { icon: FolderOpen, label: "打开文件夹", onClick: () => void openConversationFolder(menuTarget.id) },
        { icon: Copy, label: "复制 ID", onClick: () => void copyConversationId(menuTarget.id) },
        { kind: "separator" },
        { icon: Trash2, label: "删除", danger: true, onClick: () => setDeleting(menuTarget) },
      ]
    : [];

  const row = (conversation: ConversationSummary) => (
    <ConversationRow
      key={conversation.id}
      conversation={conversation}
      active={conversation.id === activeId}
      now={now}
      onMenu={onRowMenu}
      onMenuButton={onRowMenuButton}
    />
  );

  return (
    <div data-testid="conversation-list" className="flex flex-col pb-2">
      {conversations.length === 0 && <EmptyState icon={MessageSquare} title="还没有对话" hint={EMPTY_HINT} size="inline" />}
      {workspaces.length > 0 && (
        <section aria-label="项目">
          <SectionLabel spaced={false}>项目</SectionLabel>
          {workspaces.map((group) => {
            const isCollapsed = collapsed.has(group.workdirPath);
            return (
              <div key={group.workdirPath} className="mb-1">
                <GroupHeader group={group} collapsed={isCollapsed} onToggle={() => toggleGroup(group.workdirPath)} />
                {!isCollapsed && <div className="ml-2 flex flex-col gap-0.5">{group.conversations.map(row)}</div>}
              </div>
            );
          })}
        </section>
      )}
      {flatConversations.length > 0 && (
        <section aria-label="对话">
          <SectionLabel spaced={workspaces.length > 0}>对话</SectionLabel>
          <div className="flex flex-col gap-0.5">{flatConversations.map(row)}</div>
        </section>
      )}
      <ContextMenu state={menu.state} onClose={menu.close} items={menuItems} width={180} />
      {renaming && <RenameDialog key={renaming.id} conversation={renaming} onClose={() => setRenaming(null)} />}
      {deleting && <DeleteDialog key={deleting.id} conversation={deleting} onClose={() => setDeleting(null)} />}
    </div>
  );
}
