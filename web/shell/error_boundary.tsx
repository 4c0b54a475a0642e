// The last line of defence of the interface: a fault while drawing any view would otherwise
// unmount the whole tree and leave a blank window. Instead the window shows what went wrong,
// with a way to try again, to reload the front end and to copy the error for a report.
import { AlertTriangle } from "lucide-react";
import { Component, useState, type ErrorInfo, type ReactNode } from "react";
import { dragRegion, TitleBarDragRegion, useWindowMaximized, WindowControls } from "./title_bar";

/** The text of a caught fault: its message and stack, then where in the views it happened. */
export function faultReport(error: unknown, componentStack: string | null | undefined): string {
  const head = error instanceof Error ? (error.stack?.includes(error.message) ? error.stack : `${error.message}\n${error.stack ?? ""}`) : String(error);
  const where = componentStack ? `\n\n视图位置:${componentStack}` : "";
  return `${head.trimEnd()}${where}`;
}

function FaultScreen({ error, report, onRetry, onReload }: { error: unknown; report: string; onRetry: () => void; onReload: () => void }) {
  const [copied, setCopied] = useState<"yes" | "no" | null>(null);
  const maximized = useWindowMaximized();
  const message = error instanceof Error ? error.message : String(error);
  const copy = () => {
    const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
    if (!clipboard) {
      setCopied("no");
      return;
    }
    clipboard.writeText(report).then(
      () => setCopied("yes"),
      () => setCopied("no"),
    );
  };
  const button = "rounded-md border px-3 py-1.5 text-sm font-medium transition-colors";
  return (
    <div data-testid="fault-screen" role="alert" className="fixed inset-0 z-[10000] flex flex-col bg-background text-foreground">
      <header {...dragRegion} className="flex h-8 shrink-0 items-center border-b border-border bg-card select-none">
        <span {...dragRegion} className="px-2 text-xs font-medium tracking-wide text-muted-foreground">
          云雀阁AI
        </span>
        <TitleBarDragRegion />
        <WindowControls maximized={maximized} />
      </header>
      <main className="flex min-h-0 flex-1 items-center justify-center overflow-y-auto p-6">
        <div className="flex w-full max-w-xl flex-col gap-4">
          <div className="flex items-center gap-2">
            <AlertTriangle className="h-6 w-6 shrink-0 text-destructive" aria-hidden="true" />
            <h1 className="text-lg font-semibold">界面出错了</h1>
          </div>
          <p className="text-sm text-muted-foreground">
            显示这个界面时遇到了意外错误。对话和资料都保存在本地，不受影响：可以先重试，不行就重新加载。
          </p>
          <pre
            data-testid="fault-message"
            className="max-h-48 overflow-auto whitespace-pre-wrap break-all rounded-md border border-border bg-muted p-3 font-mono text-xs"
          >
            {message}
          </pre>
          <div className="flex flex-wrap items-center gap-2">
            <button type="button" onClick={onRetry} className={`${button} border-border hover:bg-accent`}>
              重试
            </button>
            <button type="button" onClick={onReload} className={`${button} border-primary bg-primary text-primary-foreground hover:bg-primary/90`}>
              重新加载
            </button>
            <button type="button" onClick={copy} className={`${button} border-border hover:bg-accent`}>
              复制错误信息
            </button>
            {copied === "yes" && <span className="text-xs text-success">已复制到剪贴板</span>}
            {copied === "no" && <span className="text-xs text-destructive">复制失败,请手动选中复制</span>}
          </div>
        </div>
      </main>
    </div>
  );
}

export interface AppErrorBoundaryProps {
  children?: ReactNode;
  /** Reloads the front end; the page's own reload by default. */
  reload?: () => void;
}

interface State {
  error: unknown;
  report: string;
  failed: boolean;
}

export class AppErrorBoundary extends Component<AppErrorBoundaryProps, State> {
  override state: State = { error: null, report: "", failed: false };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error, failed: true, report: faultReport(error, null) };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("[shell] 界面渲染失败:", error, info.componentStack);
    this.setState({ report: faultReport(error, info.componentStack) });
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <FaultScreen
        error={this.state.error}
        report={this.state.report}
        onRetry={() => this.setState({ error: null, report: "", failed: false })}
        onReload={() => (this.props.reload ?? (() => window.location.reload()))()}
      />
    );
  }
}
