// Shown in place of the whole application while no Python runtime is installed:
// fetches the backend's runtime manifest, downloads this platform's archive from
// its address and then its mirrors, one at a time, shows the progress and every
// failure, and offers the manual way in when all of them failed. It covers the
// window, so it draws its own bar with the window buttons.
import { CircleCheck, CloudDownload, ExternalLink, LoaderCircle, RefreshCw, TriangleAlert } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { path } from "../platform";
import { Button } from "../shell/kit";
import { openPath } from "../shell/os_opener";
import { moveOnlyDragRegion, TitleBarDragRegion, useWindowMaximized, WindowControls } from "../shell/title_bar";
import {
  downloadRuntimeArchive,
  fetchRuntimeManifest,
  formatByteSize,
  missingPlatformText,
  platformEntry,
  runtimeDownloadUrls,
  runtimePlatformKey,
  type RuntimeDownloadProgress,
  type RuntimeManifest,
  type RuntimePlatformInfo,
} from "./runtime_download";

/** How long the done view shows before the page reports success. */
export const DONE_DELAY_MS = 800;

/** The name under which the host looks for an archive placed by hand. */
const MANUAL_ARCHIVE_NAME = "runtime.zip.download";

export type RuntimeDownloadPhase =
  | "loading_manifest"
  | "manifest_failed"
  | "ready"
  | "downloading"
  | "verifying"
  | "extracting"
  | "done"
  | "all_failed";

export interface AttemptedMirror {
  url: string;
  error: string;
}

export interface RuntimeDownloadState {
  phase: RuntimeDownloadPhase;
  manifest: RuntimeManifest | null;
  platform: string | null;
  platformInfo: RuntimePlatformInfo | null;
  /** Position, from 0, of the address being tried. */
  mirrorIndex: number;
  receivedBytes: number;
  /** 0 while no total is known. */
  totalBytes: number;
  /** The text shown when the manifest failed. */
  errorMessage: string | null;
  /** Failures of the current run, in the order tried. */
  attemptedMirrors: AttemptedMirror[];
}

const INITIAL_STATE: RuntimeDownloadState = {
  phase: "loading_manifest",
  manifest: null,
  platform: null,
  platformInfo: null,
  mirrorIndex: 0,
  receivedBytes: 0,
  totalBytes: 0,
  errorMessage: null,
  attemptedMirrors: [],
};

function messageOf(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

/** The manifest's size, when it is a usable count; only a progress total for the host. */
function expectedSize(info: RuntimePlatformInfo): number {
  const size = info.sizeBytes;
  return typeof size === "number" && Number.isFinite(size) && size >= 0 ? Math.floor(size) : 0;
}

/** The state after one step of the host's download. */
function applyProgress(state: RuntimeDownloadState, event: RuntimeDownloadProgress): RuntimeDownloadState {
  switch (event.phase) {
    case "started":
      return { ...state, phase: "downloading", totalBytes: event.total || state.totalBytes, receivedBytes: 0 };
    case "progress":
      return { ...state, phase: "downloading", totalBytes: event.total || state.totalBytes, receivedBytes: event.received };
    case "verifying":
    case "extracting":
    case "done":
      return { ...state, phase: event.phase };
    default:
      return state;
  }
}

export interface RuntimeDownloadPageProps {
  /** Called once, shortly after a runtime has been downloaded and unpacked. */
  onDone: () => void;
}

export function RuntimeDownloadPage({ onDone }: RuntimeDownloadPageProps) {
  const maximized = useWindowMaximized();
  const [state, setState] = useState<RuntimeDownloadState>(INITIAL_STATE);
  const mounted = useRef(true);
  const running = useRef(false);
  const loadSeq = useRef(0);
  const doneTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onDoneRef = useRef(onDone);
  useEffect(() => {
    onDoneRef.current = onDone;
  }, [onDone]);

  const update = useCallback((change: (s: RuntimeDownloadState) => RuntimeDownloadState) => {
    if (mounted.current) setState(change);
  }, []);

  const loadManifest = useCallback(async () => {
    const seq = ++loadSeq.current;
    // Only the latest load may change the page.
    const apply = (change: (s: RuntimeDownloadState) => RuntimeDownloadState) => seq === loadSeq.current && update(change);
    apply((s) => ({ ...s, phase: "loading_manifest", errorMessage: null }));
    try {
      const platform = await runtimePlatformKey();
      const manifest = await fetchRuntimeManifest();
      const entry = platformEntry(manifest, platform);
      if (!entry) {
        apply((s) => ({ ...s, phase: "manifest_failed", platform, errorMessage: missingPlatformText(platform) }));
        return;
      }
      apply((s) => ({ ...s, phase: "ready", manifest, platform, platformInfo: entry }));
    } catch (err) {
      apply((s) => ({ ...s, phase: "manifest_failed", errorMessage: messageOf(err) }));
    }
  }, [update]);

  const startRun = useCallback(
    async (info: RuntimePlatformInfo | null) => {
      if (!info || running.current) return;
      running.current = true;
      const failures: AttemptedMirror[] = [];
      for (const [i, url] of runtimeDownloadUrls(info).entries()) {
        update((s) => ({
          ...s,
          phase: "downloading",
          mirrorIndex: i,
          receivedBytes: 0,
          totalBytes: 0,
          errorMessage: null,
          attemptedMirrors: [...failures],
        }));
        try {
          await downloadRuntimeArchive({
            url,
            sha256: info.sha256,
            expectedSizeBytes: expectedSize(info),
            onEvent: (event) => update((s) => applyProgress(s, event)),
          });
        } catch (err) {
          failures.push({ url, error: messageOf(err) });
          update((s) => ({ ...s, attemptedMirrors: [...failures] }));
          continue;
        }
        update((s) => ({ ...s, phase: "done" }));
        if (mounted.current) {
          doneTimer.current = setTimeout(() => {
            doneTimer.current = null;
            onDoneRef.current();
          }, DONE_DELAY_MS);
        }
        // "done" is final: the run stays marked, so no other starts from this page.
        return;
      }
      update((s) => ({ ...s, phase: "all_failed", attemptedMirrors: [...failures] }));
      running.current = false;
    },
    [update],
  );

  useEffect(() => {
    mounted.current = true;
    void loadManifest();
    return () => {
      mounted.current = false;
      loadSeq.current += 1;
      if (doneTimer.current !== null) clearTimeout(doneTimer.current);
      doneTimer.current = null;
    };
  }, [loadManifest]);

  const { phase, platformInfo } = state;
  const showsProgress = platformInfo !== null && ["ready", "downloading", "verifying", "extracting", "done"].includes(phase);

  return (
    <div data-testid="runtime-download-page" data-phase={phase} className="fixed inset-0 z-50 flex flex-col bg-background text-foreground">
      {/* No maximize button, so no maximizing by a double click either. */}
      <header {...moveOnlyDragRegion} className="flex h-8 shrink-0 items-center border-b border-border bg-card select-none">
        <TitleBarDragRegion moveOnly />
        <WindowControls maximized={maximized} withoutMaximize />
      </header>
      <main className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto flex w-full max-w-[672px] flex-col gap-5 px-6 py-10">
          <div className="flex flex-col items-center gap-2 text-center">
            <CloudDownload className="h-10 w-10 text-primary" aria-hidden="true" />
            <h1 className="text-lg font-semibold">准备运行时环境</h1>
            <p className="text-sm text-muted-foreground">首次启动需要下载 Python 解释器 + 工具基线包,完成后无需重复</p>
          </div>

          {phase === "loading_manifest" && (
            <div className="flex items-center justify-center gap-2 text-sm text-muted-foreground">
              <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden="true" />
              正在拉取下载清单…
            </div>
          )}

          {phase === "manifest_failed" && (
            <ErrorBox title="拉取清单失败" message={state.errorMessage ?? ""}>
              <Button onClick={() => void loadManifest()}>
                <RefreshCw className="h-4 w-4" aria-hidden="true" />
                重试
              </Button>
            </ErrorBox>
          )}

          {showsProgress && <ProgressCard state={state} />}

          {phase === "ready" && platformInfo && (
            <Button variant="primary" className="w-full py-2.5" onClick={() => void startRun(platformInfo)}>
              <CloudDownload className="h-4 w-4" aria-hidden="true" />
              开始下载
            </Button>
          )}

          {phase === "all_failed" && platformInfo && (
            <FailurePanel attempted={state.attemptedMirrors} manualUrl={platformInfo.url} onRetry={() => void startRun(platformInfo)} />
          )}
        </div>
      </main>
    </div>
  );
}

function ErrorBox({ title, message, children }: { title: string; message: string; children?: ReactNode }) {
  return (
    <div role="alert" className="flex flex-col gap-3 rounded-lg border border-destructive/40 bg-destructive/10 p-4">
      <div className="flex items-start gap-2">
        <TriangleAlert className="mt-0.5 h-4 w-4 shrink-0 text-destructive" aria-hidden="true" />
        <div className="min-w-0">
          <div className="text-sm font-semibold text-destructive">{title}</div>
          <div className="mt-1 text-sm break-words whitespace-pre-wrap">{message}</div>
        </div>
      </div>
      {children && <div className="flex justify-end">{children}</div>}
    </div>
  );
}

function ProgressCard({ state }: { state: RuntimeDownloadState }) {
  const { phase, receivedBytes, totalBytes } = state;
  const percent = totalBytes > 0 ? (receivedBytes / totalBytes) * 100 : 0;
  const filled = Math.min(percent, 100);
  return (
    <section data-testid="runtime-progress" className="flex flex-col gap-3 rounded-lg border border-border bg-card p-4 text-card-foreground">
      <div className="flex items-center justify-between text-sm">
        <span>
          版本 <span className="font-mono">{state.manifest?.latestVersion ?? "-"}</span>
        </span>
        <span data-testid="runtime-percent" className="tabular-nums">
          {phase === "done" ? "完成" : totalBytes > 0 ? `${percent.toFixed(0)}%` : ""}
        </span>
      </div>
      <div className="h-2 overflow-hidden rounded-full bg-muted">
        <div
          data-testid="runtime-bar"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(filled)}
          className={`h-full rounded-full transition-[width] ${phase === "done" ? "bg-success" : "bg-primary"}`}
          style={{ width: `${filled}%` }}
        />
      </div>
      <div data-testid="runtime-status" className="flex items-center gap-2 text-sm text-muted-foreground">
        <StatusRow state={state} />
      </div>
    </section>
  );
}

function Spinner() {
  return <LoaderCircle className="h-4 w-4 shrink-0 animate-spin" aria-hidden="true" />;
}

function StatusRow({ state }: { state: RuntimeDownloadState }) {
  switch (state.phase) {
    case "ready":
      return <>点击下方按钮开始</>;
    case "downloading":
      return (
        <>
          <Spinner />
          <span className="tabular-nums">
            {`下载中(mirror #${state.mirrorIndex + 1}):${formatByteSize(state.receivedBytes)}`}
            {state.totalBytes > 0 && ` / ${formatByteSize(state.totalBytes)}`}
          </span>
        </>
      );
    case "verifying":
      return (
        <>
          <Spinner />
          SHA-256 校验中…
        </>
      );
    case "extracting":
      return (
        <>
          <Spinner />
          解压中…
        </>
      );
    case "done":
      return (
        <>
          <CircleCheck className="h-4 w-4 shrink-0 text-success" aria-hidden="true" />
          完成,即将进入主界面
        </>
      );
    default:
      return null;
  }
}

async function openStorageFolder(): Promise<void> {
  try {
    await openPath(await path.appLocalDataDir());
  } catch (err) {
    // Nothing to show: the steps name the folder's purpose, and the user can find it by hand.
    console.warn("[runtime] 打开存放目录失败:", err);
  }
}

function FailurePanel({ attempted, manualUrl, onRetry }: { attempted: AttemptedMirror[]; manualUrl: string; onRetry: () => void }) {
  return (
    <div className="flex flex-col gap-4">
      <ErrorBox title={`${attempted.length} 个 mirror 全失败`} message="网络问题或 manifest URL 失效。可重试,或按下方手动下载流程。">
        <Button onClick={onRetry}>
          <RefreshCw className="h-4 w-4" aria-hidden="true" />
          重试
        </Button>
      </ErrorBox>

      <details className="rounded-lg border border-border bg-card p-3 text-sm">
        <summary className="cursor-pointer select-none">每个 mirror 失败原因</summary>
        <ul data-testid="runtime-failures" className="mt-2 flex flex-col gap-2">
          {attempted.map((a, i) => (
            <li key={i} className="flex flex-col gap-0.5">
              <span className="font-mono text-xs break-all">{a.url}</span>
              <span className="text-xs break-words text-destructive">{a.error}</span>
            </li>
          ))}
        </ul>
      </details>

      <div className="flex flex-col gap-3 rounded-lg border border-warning/40 bg-warning/10 p-4 text-sm">
        <div className="flex items-center gap-2 font-semibold">
          <TriangleAlert className="h-4 w-4 shrink-0 text-warning" aria-hidden="true" />
          手动下载兜底
        </div>
        <ol className="flex list-decimal flex-col gap-1.5 pl-5">
          <li>
            到下面 URL 用浏览器或下载器拉 zip
            <a href={manualUrl} target="_blank" rel="noopener noreferrer" className="mt-1 flex items-center gap-1 font-mono text-xs break-all text-primary hover:underline">
              {manualUrl}
              <ExternalLink className="h-3 w-3 shrink-0" aria-hidden="true" />
            </a>
          </li>
          <li>
            下载完后改名为 <span className="font-mono">{MANUAL_ARCHIVE_NAME}</span>,放到下方目录
          </li>
          <li>点击「打开存放目录」</li>
          <li>
            放好后回这里点<span className="font-mono">「重试」</span>,客户端会校验已下载的 zip 直接解压
          </li>
        </ol>
        <div>
          <Button onClick={() => void openStorageFolder()}>
            <ExternalLink className="h-4 w-4" aria-hidden="true" />
            打开存放目录
          </Button>
        </div>
      </div>
    </div>
  );
}
