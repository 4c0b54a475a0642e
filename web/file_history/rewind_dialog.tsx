// The dialog that takes a conversation back to one of its user messages: it first
// tells how many files and lines a rewind would change, then restores the files
// only, or restores them, cuts the conversation at the message and hands the
// message's text back to be edited and sent again.
import { SquarePen, LoaderCircle, TriangleAlert, Undo2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { DEFAULT_USER_ID, WorkdirLocator } from "../engine/workdir";
import { getCurrentUser } from "../shell/auth/auth_store";
import { Button, Dialog, DialogFooter } from "../shell/kit";
import { getFileHistory, type FileHistory } from "./file_history";
import type { DiffStats } from "./types";

export type RewindResult =
  | { kind: "rewound"; filesChanged: string[]; anchorMessageId: string }
  | { kind: "rewound-and-edited"; filesChanged: string[]; anchorMessageId: string | null; text: string }
  | { kind: "cancelled" };

export interface RewindDialogProps {
  open: boolean;
  conversationId: string;
  /** The user message to go back to. */
  messageId: string;
  onClose: () => void;
  onCompleted: (result: RewindResult) => void;
  /**
   * Deletes the message and everything after it; answers the message's text, or
   * null when it is gone or not the user's. The conversation store provides it.
   */
  truncateFromUserMessage: (conversationId: string, messageId: string) => Promise<string | null>;
}

export const TEXT_MESSAGE_NOT_FOUND = "无法定位此 user 消息（可能已被删 / 不是 user role）";

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** The conversation's file history in its working folder, for the signed-in user (or "default"). */
async function historyOf(conversationId: string): Promise<FileHistory> {
  const locator = new WorkdirLocator(getCurrentUser()?.id ?? DEFAULT_USER_ID);
  return getFileHistory(conversationId, await locator.ensureWorkdir(conversationId));
}

function statusText(loading: boolean, noSnapshot: boolean, stats: DiffStats | null): string | null {
  if (loading) return "正在计算改动…";
  if (noSnapshot) return "本消息无 file-history 快照，无文件可还原。";
  if (!stats) return null;
  if (stats.filesChanged.length === 0) return "当前文件状态跟此消息发出时一致，无文件需还原。";
  return `将影响 ${stats.filesChanged.length} 个文件，约 +${stats.insertions} / -${stats.deletions} 行。具体差异见「设置 → 文件改动总览」。`;
}

export function RewindDialog({ open, conversationId, messageId, onClose, onCompleted, truncateFromUserMessage }: RewindDialogProps) {
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [stats, setStats] = useState<DiffStats | null>(null);
  const [noSnapshot, setNoSnapshot] = useState(false);
  const [busy, setBusy] = useState(false);
  // Presses and closes are refused from the first press on, before the next render.
  const busyRef = useRef(false);

  useEffect(() => {
    if (!open) return;
    let current = true;
    setLoading(true);
    setError(null);
    setStats(null);
    setNoSnapshot(false);
    void (async () => {
      try {
        const found = await (await historyOf(conversationId)).getDiffStats(messageId);
        if (!current) return;
        if (found) setStats(found);
        else setNoSnapshot(true);
      } catch (err) {
        if (current) setError(messageOf(err));
      } finally {
        if (current) setLoading(false);
      }
    })();
    return () => {
      current = false;
    };
  }, [open, conversationId, messageId]);

  /** Backs the current state up under an anchor snapshot, then rewinds; nothing without a snapshot. */
  const restore = async (): Promise<{ filesChanged: string[]; anchorMessageId: string } | null> => {
    if (noSnapshot) return null;
    const history = await historyOf(conversationId);
    const anchorMessageId = `rewind-anchor-${Date.now()}`;
    await history.makeSnapshot(anchorMessageId);
    return { filesChanged: await history.rewind(messageId), anchorMessageId };
  };

  const act = async (action: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await action();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const restoreOnly = () =>
    act(async () => {
      const restored = await restore();
      if (!restored) return;
      onCompleted({ kind: "rewound", ...restored });
      onClose();
    });

  const restoreAndEdit = () =>
    act(async () => {
      const restored = await restore();
      const text = await truncateFromUserMessage(conversationId, messageId);
      if (text === null) {
        setError(TEXT_MESSAGE_NOT_FOUND);
        return;
      }
      onCompleted({
        kind: "rewound-and-edited",
        filesChanged: restored?.filesChanged ?? [],
        anchorMessageId: restored?.anchorMessageId ?? null,
        text,
      });
      onClose();
    });

  const cancel = () => {
    if (busyRef.current) return;
    onClose();
    onCompleted({ kind: "cancelled" });
  };

  const willChange = stats !== null && stats.filesChanged.length > 0;
  const settled = !loading && error === null && !busy;
  const status = statusText(loading, noSnapshot, stats);

  return (
    <Dialog open={open} onClose={cancel} title="回到此条" description="把对话与/或文件状态回退到这条消息发出时的时刻。">
      <div data-testid="rewind-dialog" className="flex flex-col gap-3 text-sm">
        {status !== null && (
          <div role="status" className="flex items-center gap-2">
            {loading && <LoaderCircle className="h-4 w-4 shrink-0 animate-spin text-muted-foreground" aria-hidden="true" />}
            <span>{status}</span>
          </div>
        )}
        {error !== null && (
          <div role="alert" className="flex items-start gap-1.5 text-destructive">
            <TriangleAlert className="mt-0.5 h-4 w-4 shrink-0" aria-hidden="true" />
            <span className="break-all">{error}</span>
          </div>
        )}
        <div className="rounded-md border border-border bg-muted/40 px-3 py-2 text-xs leading-5 text-muted-foreground">
          <p>
            <span className="font-medium text-foreground">仅还原文件</span>
            ：把工作目录里的文件改回此消息发出时的状态，对话历史不动。
          </p>
          <p>
            <span className="font-medium text-foreground">还原 + 编辑重发</span>
            ：还原文件 + 删除此消息及之后所有对话 + 把这条消息内容回填到输入框，改后重发。
          </p>
        </div>
        {willChange && (
          <p className="rounded-md border border-warning/40 bg-warning/10 px-3 py-2 text-xs text-warning">
            还原前会备份当前状态作锚点。IDE / 外部工具改过但 YQ 没碰过的文件不在 backup，会丢失。
          </p>
        )}
        <DialogFooter>
          <Button variant="secondary" onClick={cancel} disabled={busy}>
            取消
          </Button>
          <Button variant="primary" onClick={() => void restoreOnly()} disabled={!settled || !willChange}>
            <Undo2 className="h-4 w-4" aria-hidden="true" />
            仅还原文件
          </Button>
          <Button variant="primary" onClick={() => void restoreAndEdit()} disabled={!settled}>
            <SquarePen className="h-4 w-4" aria-hidden="true" />
            {willChange ? "还原 + 编辑重发" : "编辑重发"}
          </Button>
        </DialogFooter>
      </div>
    </Dialog>
  );
}
