// Shown in place of the main layout while no Python runtime is installed. It
// covers the whole window, so it draws its own bar with the window buttons.
import { Download } from "lucide-react";
import { dragRegion, useWindowMaximized, WindowControls } from "../shell/title_bar";

export interface RuntimeDownloadPageProps {
  /** Called once a runtime has been downloaded and unpacked. */
  onDone: () => void;
}

export function RuntimeDownloadPage(_props: RuntimeDownloadPageProps) {
  const maximized = useWindowMaximized();
  return (
    <div data-testid="runtime-download-page" className="fixed inset-0 z-50 flex flex-col bg-background text-foreground">
      <header {...dragRegion} className="flex h-8 shrink-0 items-center justify-end border-b border-border bg-card select-none">
        <WindowControls maximized={maximized} withoutMaximize />
      </header>
      <main className="flex flex-1 flex-col items-center justify-center gap-3 px-6 text-center">
        <Download className="h-10 w-10 text-muted-foreground" aria-hidden="true" />
        <h1 className="text-lg font-semibold">需要 Python 运行时</h1>
        <p className="max-w-md text-sm text-muted-foreground">本机还没有安装 Python 运行时,运行时下载即将在此提供。</p>
      </main>
    </div>
  );
}
