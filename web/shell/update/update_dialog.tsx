// The update dialog of the title bar: the offer, the download with its progress, the
// ready package, the installation and both failures. A forced update cannot be put off.
import { AlertTriangle, CheckCircle2, Download, Loader2 } from "lucide-react";
import { lazy, Suspense, useState, useSyncExternalStore, type ComponentType, type ReactNode } from "react";
import { frameMarkdown } from "../frame_slots";
import { Button, Dialog, DialogFooter } from "../kit/dialog";
import {
  dismissUpdate,
  downloadUpdate,
  getUpdateState,
  installUpdate,
  isForced,
  retryDownload,
  retryInstall,
  subscribeUpdateState,
  type UpdateState,
} from "./update_state";

export interface UpdateDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

const SHOWN = new Set<UpdateState["status"]>(["available", "downloading", "download_failed", "ready_to_install", "installing", "install_failed"]);
const CLOSABLE = new Set<UpdateState["status"]>(["available", "download_failed", "install_failed"]);

export function updateDialogTitle(s: UpdateState): string {
  switch (s.status) {
    case "available":
      return s.force ? "需要更新才能继续使用" : "发现新版本 v" + s.version;
    case "downloading":
      return "正在下载 v" + s.version + "…";
    case "ready_to_install":
      return "v" + s.version + " 已准备就绪";
    case "installing":
      return "正在安装 v" + s.version + "…";
    case "download_failed":
      return "v" + s.version + " 下载失败";
    case "install_failed":
      return "v" + s.version + " 安装失败";
    default:
      return "";
  }
}

function formatPubDate(pubDate: string): string | null {
  const date = new Date(pubDate);
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleString("zh-CN", { hour12: false });
}

function useMarkdownView(): ComponentType<{ source: string }> | null {
  const [View] = useState(() => {
    const load = frameMarkdown();
    return load ? lazy(() => load().then((component) => ({ default: component }))) : null;
  });
  return View;
}

function Notes({ source }: { source: string }) {
  const View = useMarkdownView();
  const plain = <div className="text-sm whitespace-pre-wrap">{source}</div>;
  return (
    <div data-testid="update-notes" className="mt-3 max-h-[18rem] overflow-y-auto rounded-md border border-border bg-muted/30 p-3 text-sm">
      {View ? (
        <Suspense fallback={plain}>
          <View source={source} />
        </Suspense>
      ) : (
        plain
      )}
    </div>
  );
}

function FailureBox({ heading, error, hint }: { heading: string; error: string; hint: string }) {
  return (
    <div role="alert" className="rounded-md border border-destructive/40 bg-destructive/10 p-3 text-sm">
      <div className="flex items-center gap-1.5 font-medium text-destructive">
        <AlertTriangle className="h-4 w-4" aria-hidden="true" />
        {heading}
      </div>
      <p className="mt-1 break-words text-foreground">{error || "未知错误"}</p>
      <p className="mt-2 text-xs text-muted-foreground">{hint}</p>
    </div>
  );
}

/** A failed download or installation: what went wrong, and the retry beside "稍后再试". */
function Failed(props: { heading: string; error: string; hint: string; forced: boolean; close: () => void; children: ReactNode }) {
  return (
    <>
      <FailureBox heading={props.heading} error={props.error} hint={props.hint} />
      <DialogFooter>
        {!props.forced && <Button onClick={props.close}>稍后再试</Button>}
        {props.children}
      </DialogFooter>
    </>
  );
}

function Spinning({ text }: { text: string }) {
  return (
    <span className="flex items-center gap-2 text-sm">
      <Loader2 className="h-4 w-4 animate-spin text-primary" aria-hidden="true" />
      {text}
    </span>
  );
}

function Body({ state, close }: { state: UpdateState; close: () => void }) {
  const forced = isForced(state);
  switch (state.status) {
    case "available": {
      const date = state.pubDate ? formatPubDate(state.pubDate) : null;
      return (
        <>
          {forced && (
            <p role="alert" className="mb-3 rounded-md border border-destructive/40 bg-destructive/10 p-3 text-sm text-destructive">
              {"当前版本过低，需要更新到 v" + state.version + " 才能继续使用。"}
            </p>
          )}
          <div className="flex items-center gap-2 text-xs text-muted-foreground">
            <span className="font-mono text-foreground">{"v" + state.version}</span>
            {state.channel === "canary" && (
              <span className="rounded bg-amber-500/15 px-1.5 py-0.5 font-medium text-amber-600 dark:text-amber-400">canary</span>
            )}
            {date && <span>{"· " + date}</span>}
          </div>
          {state.notes !== "" && <Notes source={state.notes} />}
          <DialogFooter>
            {!forced && <Button onClick={close}>稍后</Button>}
            <Button variant="primary" onClick={() => void downloadUpdate()}>
              <Download className="h-3.5 w-3.5" aria-hidden="true" />
              立即更新
            </Button>
          </DialogFooter>
        </>
      );
    }
    case "downloading":
      return (
        <>
          <div className="flex items-center justify-between">
            <Spinning text="正在下载更新…" />
            <span className="text-sm tabular-nums">{state.progress + "%"}</span>
          </div>
          <div
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={state.progress}
            className="mt-2 h-1.5 overflow-hidden rounded-full bg-muted"
          >
            <div
              className={`h-full transition-[width] ${state.progress >= 100 ? "bg-green-600" : "bg-primary"}`}
              style={{ width: `${state.progress}%` }}
            />
          </div>
          {state.notes !== "" && <p className="mt-3 line-clamp-4 text-xs whitespace-pre-wrap text-muted-foreground">{state.notes}</p>}
          <DialogFooter>
            <Button disabled>{forced ? "请等待下载完成" : "下载中…"}</Button>
          </DialogFooter>
        </>
      );
    case "ready_to_install":
      return (
        <>
          <p className="flex items-center gap-1.5 text-sm text-green-700 dark:text-green-400">
            <CheckCircle2 className="h-4 w-4" aria-hidden="true" />
            下载完成，重启后自动安装。
          </p>
          <DialogFooter>
            {!forced && <Button onClick={close}>下次启动时安装</Button>}
            <Button variant="primary" onClick={() => void installUpdate()}>
              立即重启安装
            </Button>
          </DialogFooter>
        </>
      );
    case "installing":
      return (
        <>
          <Spinning text="正在安装并准备重启,请勿关闭窗口…" />
          <DialogFooter>
            <Button disabled>安装中…</Button>
          </DialogFooter>
        </>
      );
    case "download_failed":
      return (
        <Failed heading="下载未完成" error={state.error} hint="常见原因:网络中断、签名校验失败、磁盘空间不足、防火墙拦截。" forced={forced} close={close}>
          <Button variant="primary" onClick={retryDownload}>
            重试下载
          </Button>
        </Failed>
      );
    case "install_failed":
      return (
        <Failed heading="安装未完成" error={state.error} hint="常见原因:没有写入程序文件的权限、文件被占用、磁盘空间不足。" forced={forced} close={close}>
          <Button variant="primary" onClick={retryInstall}>
            重新安装
          </Button>
        </Failed>
      );
    default:
      return null;
  }
}

export function UpdateDialog({ open, onOpenChange }: UpdateDialogProps) {
  const state = useSyncExternalStore(subscribeUpdateState, getUpdateState);
  if (!open || !SHOWN.has(state.status)) return null;
  const forced = isForced(state);
  const close = () => {
    if (forced) return;
    onOpenChange(false);
    dismissUpdate();
  };
  return (
    <Dialog open width="sm" title={updateDialogTitle(state)} showCloseButton={!forced && CLOSABLE.has(state.status)} onClose={close}>
      <Body state={state} close={close} />
    </Dialog>
  );
}

export default UpdateDialog;
