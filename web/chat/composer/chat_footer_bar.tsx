// The line under the composer of an open conversation: the library Space that
// library searches look in, the conversation's locked working folder, and the
// permission mode, which follows changes made elsewhere (the planning tools).
import { eq } from "drizzle-orm";
import { Check, FolderOpen, Hand, Library, Lock, ShieldAlert, ShieldCheck, Sparkles, ListChecks } from "lucide-react";
import { useEffect, useState, type ComponentType } from "react";
import { conversationDb } from "../../engine/conversation_db";
import { PERMISSION_MODE_LABELS } from "../../engine/permissions/mode";
import type { PermissionMode } from "../../engine/permission_types";
import { reloadSpaces, selectSpace, useLibraryState } from "../../library/library_ui_store";
import { conversations } from "../../shell/db/schema";
import { ContextMenu, useContextMenu, type ContextMenuItem } from "../context_menu";
import { folderBaseName } from "../conversation_store";
import { getPermissionMode } from "../assembly/permission_services";

export const TEXT_ALL_LIBRARY = "全部资料库";
export const TEXT_SPACE_TOOLTIP = "资料库 Space — 影响 library_search 的范围";
export const TEXT_WORKDIR_PREFIX = "工作目录：";
export const TEXT_OWN_FOLDER = "对话目录（默认）";
export const TEXT_OWN_FOLDER_TOOLTIP = "本对话用 YQ 自动创建的对话目录（创建时已确定，无法修改）";

/** The modes the footer offers, in its order; plan mode is entered by the planning tools only. */
export const FOOTER_MODES: readonly PermissionMode[] = ["default", "acceptEdits", "auto", "bypass"];

const MODE_ICON: Record<PermissionMode, ComponentType<{ className?: string }>> = {
  default: Hand,
  auto: Sparkles,
  acceptEdits: ShieldCheck,
  bypass: ShieldAlert,
  plan: ListChecks,
};

const MODE_COLOUR: Record<PermissionMode, string> = {
  default: "text-muted-foreground",
  auto: "text-primary",
  acceptEdits: "text-primary",
  bypass: "text-destructive",
  plan: "text-warning",
};

/** What the footer needs of the mode service. */
export interface ModeSource {
  getMode(): PermissionMode;
  setMode(mode: PermissionMode): void;
  subscribe(listener: (mode: PermissionMode) => void): () => void;
}

/** The folder stored with the conversation, or null for its own folder. */
export async function readConversationWorkdir(conversationId: string): Promise<string | null> {
  const row = await conversationDb()
    .select({ workdirPath: conversations.workdirPath })
    .from(conversations)
    .where(eq(conversations.id, conversationId))
    .get();
  return row?.workdirPath || null;
}

export interface ChatFooterBarProps {
  conversationId: string;
  /** The permission mode service; the chat module's unless given. */
  modeSource?: ModeSource;
  /** Reads the conversation's folder; from the database unless given. */
  readWorkdir?: (conversationId: string) => Promise<string | null>;
}

function usePermissionMode(source: ModeSource): PermissionMode {
  const [mode, setMode] = useState(() => source.getMode());
  useEffect(() => {
    setMode(source.getMode());
    return source.subscribe(setMode);
  }, [source]);
  return mode;
}

/** The folder of the shown conversation; the answer of a read for an earlier conversation is dropped. */
function useWorkdir(conversationId: string, read: (id: string) => Promise<string | null>): string | null {
  const [folder, setFolder] = useState<{ id: string; path: string | null } | null>(null);
  useEffect(() => {
    let current = true;
    read(conversationId).then(
      (path) => {
        if (current) setFolder({ id: conversationId, path });
      },
      (err: unknown) => {
        if (current) console.warn("[ChatFooterBar] 读工作目录失败:", err);
      },
    );
    return () => {
      current = false;
    };
  }, [conversationId, read]);
  return folder?.id === conversationId ? folder.path : null;
}

const checkIcon = (on: boolean) => (on ? Check : undefined);

export function ChatFooterBar({ conversationId, modeSource, readWorkdir = readConversationWorkdir }: ChatFooterBarProps) {
  const source = modeSource ?? getPermissionMode();
  const mode = usePermissionMode(source);
  const workdir = useWorkdir(conversationId, readWorkdir);
  const library = useLibraryState();
  const spaceMenu = useContextMenu();
  const modeMenu = useContextMenu();

  const currentSpace = library.spaces.find((s) => s.id === library.currentSpaceId);
  const choose = (spaceId: string | null) => {
    selectSpace(spaceId).catch((err: unknown) => console.warn("[ChatFooterBar] 切换 Space 失败:", err));
  };
  const spaceItems: ContextMenuItem[] = [
    { label: TEXT_ALL_LIBRARY, icon: checkIcon(library.currentSpaceId === null), onClick: () => choose(null) },
    ...library.spaces.map((space) => ({
      label: space.name,
      icon: checkIcon(space.id === library.currentSpaceId),
      onClick: () => choose(space.id),
    })),
  ];
  const modeItems: ContextMenuItem[] = FOOTER_MODES.map((m) => ({
    label: PERMISSION_MODE_LABELS[m],
    icon: m === mode ? Check : MODE_ICON[m],
    onClick: () => source.setMode(m),
  }));
  const ModeIcon = MODE_ICON[mode];

  return (
    <div data-testid="chat-footer-bar" className="flex items-center gap-3 px-1 pt-1.5 text-xs text-muted-foreground">
      <button
        type="button"
        title={TEXT_SPACE_TOOLTIP}
        data-testid="footer-space"
        onClick={(event) => {
          const anchor = event.currentTarget;
          spaceMenu.openAnchored(anchor, "up");
          reloadSpaces().catch((err: unknown) => console.warn("[ChatFooterBar] 拉 Space 列表失败:", err));
        }}
        className="inline-flex max-w-[220px] items-center gap-1 rounded px-1.5 py-0.5 hover:bg-accent hover:text-accent-foreground"
      >
        <Library className="h-3.5 w-3.5 shrink-0" aria-hidden="true" />
        <span className="truncate">{currentSpace?.name ?? TEXT_ALL_LIBRARY}</span>
      </button>
      <span
        data-testid="footer-workdir"
        title={workdir ? `工作目录已锁定: ${workdir}` : TEXT_OWN_FOLDER_TOOLTIP}
        className="inline-flex min-w-0 items-center gap-1"
      >
        <FolderOpen className="h-3.5 w-3.5 shrink-0" aria-hidden="true" />
        <span className="shrink-0">{TEXT_WORKDIR_PREFIX}</span>
        {workdir ? (
          <span className="truncate text-foreground/80">{folderBaseName(workdir)}</span>
        ) : (
          <span className="truncate italic opacity-70">{TEXT_OWN_FOLDER}</span>
        )}
        <Lock className="h-3 w-3 shrink-0" aria-hidden="true" />
      </span>
      <div className="flex-1" />
      <button
        type="button"
        data-testid="footer-mode"
        data-mode={mode}
        title={`权限模式：${PERMISSION_MODE_LABELS[mode]} — 影响工具调用审批策略`}
        onClick={(event) => modeMenu.openAnchored(event.currentTarget, "up")}
        className={`inline-flex items-center gap-1 rounded px-1.5 py-0.5 font-medium hover:bg-accent ${MODE_COLOUR[mode]}`}
      >
        <ModeIcon className="h-3.5 w-3.5" aria-hidden="true" />
        <span>{PERMISSION_MODE_LABELS[mode]}</span>
      </button>
      <ContextMenu state={spaceMenu.state} onClose={spaceMenu.close} items={spaceItems} width={200} />
      <ContextMenu state={modeMenu.state} onClose={modeMenu.close} items={modeItems} width={180} />
    </div>
  );
}
