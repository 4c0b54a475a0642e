// The window's own title bar (the native window has no decorations): a drag
// region, the sidebar toggle, the update button and the window buttons.
import { ArrowUpCircle, Copy, Minus, PanelLeftClose, PanelLeftOpen, Square, X } from "lucide-react";
import { Suspense, useEffect, useRef, useState, useSyncExternalStore, type ComponentType } from "react";
import { appWindow, os } from "../platform";
import { DRAG_REGION_ATTRIBUTE, DRAG_REGION_MOVE_ONLY } from "../platform/window";
import { getUpdateControls, type UpdateState } from "./settings/update_controls";
import { toggleSidebar, useShellState } from "./shell_store";

export type TitleBarPlatform = "macos" | "windows" | "linux" | "other";

/** Spread onto an element to make it move the window (see DRAG_REGION_ATTRIBUTE). */
export const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "" };
/** The same for a bar without a maximize button: a double click does not maximize. */
export const moveOnlyDragRegion = { [DRAG_REGION_ATTRIBUTE]: DRAG_REGION_MOVE_ONLY };

export function toTitleBarPlatform(name: string): TitleBarPlatform {
  return name === "macos" || name === "windows" || name === "linux" ? name : "other";
}

let platformOnce: Promise<TitleBarPlatform> | null = null;

/** The platform, asked once; any failure gives "other". */
function titleBarPlatform(): Promise<TitleBarPlatform> {
  platformOnce ??= os.platform().then(toTitleBarPlatform, () => "other" as const);
  return platformOnce;
}

function reportFailure(action: string) {
  return (err: unknown) => console.error(`[shell] 窗口${action}失败:`, err);
}

export const windowActions = {
  minimize: () => void appWindow.minimize().catch(reportFailure("最小化")),
  toggleMaximize: () => void appWindow.toggleMaximize().catch(reportFailure("最大化")),
  close: () => void appWindow.close().catch(reportFailure("关闭")),
};

/** Whether the window is maximized: asked at mount and again after every resize. */
export function useWindowMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let alive = true;
    const ask = () => {
      appWindow.isMaximized().then(
        (value) => alive && setMaximized(value),
        () => undefined,
      );
    };
    ask();
    const unlisten = appWindow.onResized(ask).catch(() => null);
    return () => {
      alive = false;
      void unlisten.then((off) => off?.());
    };
  }, []);
  return maximized;
}

/**
 * Empty space that moves the window; a double click maximizes or restores it (host side)
 * unless `moveOnly`.
 */
export function TitleBarDragRegion({ moveOnly = false }: { moveOnly?: boolean }) {
  return <div {...(moveOnly ? moveOnlyDragRegion : dragRegion)} data-testid="title-bar-drag-region" className="h-full min-w-0 flex-1" />;
}

interface ControlProps {
  maximized: boolean;
  /** Without the maximize button (the runtime page's own bar). */
  withoutMaximize?: boolean;
}

/** Windows, Linux and other systems: three 44-pixel buttons at the right end. */
export function WindowControls({ maximized, withoutMaximize = false }: ControlProps) {
  const base =
    "flex h-full w-11 items-center justify-center text-muted-foreground transition-colors hover:text-foreground";
  const maximizeLabel = maximized ? "还原" : "最大化";
  return (
    <div className="flex h-full shrink-0">
      <button type="button" title="最小化" aria-label="最小化" data-window-control="minimize" className={`${base} hover:bg-accent`} onClick={windowActions.minimize}>
        <Minus className="h-4 w-4" aria-hidden="true" />
      </button>
      {!withoutMaximize && (
        <button
          type="button"
          title={maximizeLabel}
          aria-label={maximizeLabel}
          data-window-control="maximize"
          className={`${base} hover:bg-accent`}
          onClick={windowActions.toggleMaximize}
        >
          {maximized ? <Copy className="h-3.5 w-3.5 -scale-x-100" aria-hidden="true" /> : <Square className="h-3.5 w-3.5" aria-hidden="true" />}
        </button>
      )}
      <button
        type="button"
        title="关闭"
        aria-label="关闭"
        data-window-control="close"
        className={`${base} hover:bg-destructive hover:text-destructive-foreground`}
        onClick={windowActions.close}
      >
        <X className="h-4 w-4" aria-hidden="true" />
      </button>
    </div>
  );
}

const LIGHTS = [
  { key: "close", color: "#FF5F57", hover: "#E0443E", glyph: "✕" },
  { key: "minimize", color: "#FEBC2E", hover: "#DEA123", glyph: "−" },
  { key: "maximize", color: "#28C840", hover: "#1AAB29", glyph: "+" },
] as const;

/** macOS: three 12-pixel circles at the left end; the glyphs show while the pointer is over them. */
export function TrafficLights({ maximized }: ControlProps) {
  const [over, setOver] = useState(false);
  const [hovered, setHovered] = useState<string | null>(null);
  const actions = { close: windowActions.close, minimize: windowActions.minimize, maximize: windowActions.toggleMaximize };
  const label = { close: "关闭", minimize: "最小化", maximize: maximized ? "退出全屏" : "最大化" };
  return (
    <div
      className="ml-3.5 flex shrink-0 items-center gap-2"
      onMouseEnter={() => setOver(true)}
      onMouseLeave={() => {
        setOver(false);
        setHovered(null);
      }}
    >
      {LIGHTS.map((light) => (
        <button
          key={light.key}
          type="button"
          title={label[light.key]}
          aria-label={label[light.key]}
          data-window-control={light.key}
          onClick={actions[light.key]}
          onMouseEnter={() => setHovered(light.key)}
          onMouseLeave={() => setHovered(null)}
          style={{ backgroundColor: hovered === light.key ? light.hover : light.color }}
          className="flex h-3 w-3 items-center justify-center rounded-full text-[8px] leading-none text-black/60"
        >
          {over ? light.glyph : null}
        </button>
      ))}
    </div>
  );
}

function useUpdateState(): UpdateState {
  const controls = getUpdateControls();
  return useSyncExternalStore(controls.subscribe, controls.getState);
}

export interface UpdateDialogSlotProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

let updateDialog: ComponentType<UpdateDialogSlotProps> | null = null;

/** The self-update module puts its dialog into the title bar with this. */
export function setUpdateDialog(view: ComponentType<UpdateDialogSlotProps> | null): void {
  updateDialog = view;
}

function UpdateButton() {
  const state = useUpdateState();
  const [open, setOpen] = useState(false);
  const forced = "force" in state && state.force;
  const wasForced = useRef(false);
  useEffect(() => {
    if (forced && !wasForced.current) setOpen(true);
    wasForced.current = forced;
  }, [forced]);
  const Dialog = updateDialog;
  const offered = state.status !== "idle" && state.status !== "check_failed";
  const tip = forced ? "需要更新才能继续使用" : "有新版本可用";
  return (
    <>
      {offered && (
        <button
          type="button"
          title={tip}
          aria-label={tip}
          data-testid="update-button"
          onClick={() => setOpen(true)}
          className={`relative flex h-full w-9 shrink-0 items-center justify-center hover:bg-accent ${forced ? "text-destructive" : "text-primary"}`}
        >
          <ArrowUpCircle className="h-4 w-4" aria-hidden="true" />
          {forced && <span className="absolute top-1.5 right-2 h-1.5 w-1.5 rounded-full bg-destructive" />}
        </button>
      )}
      {/* Mounted only once there is something to show: the dialog's code loads on demand. */}
      {Dialog && offered && (
        <Suspense fallback={null}>
          <Dialog open={open} onOpenChange={setOpen} />
        </Suspense>
      )}
    </>
  );
}

export function TitleBar({ minimal }: { minimal: boolean }) {
  const [platform, setPlatform] = useState<TitleBarPlatform | null>(null);
  const maximized = useWindowMaximized();
  const { sidebarCollapsed } = useShellState();
  useEffect(() => {
    let alive = true;
    void titleBarPlatform().then((p) => alive && setPlatform(p));
    return () => {
      alive = false;
    };
  }, []);
  const mac = platform === "macos";
  const toggleTip = sidebarCollapsed ? "展开侧栏 (Ctrl+B)" : "收起侧栏 (Ctrl+B)";
  return (
    <header
      {...dragRegion}
      data-testid="title-bar"
      data-minimal={minimal ? "true" : "false"}
      data-focus-inset
      className="flex h-8 shrink-0 items-center border-b border-border bg-card text-sm text-foreground select-none"
    >
      {mac && <TrafficLights maximized={maximized} />}
      {!minimal && (
        <button
          type="button"
          title={toggleTip}
          aria-label={toggleTip}
          data-testid="sidebar-toggle"
          onClick={toggleSidebar}
          className="ml-1 flex h-7 w-8 shrink-0 items-center justify-center rounded text-muted-foreground hover:bg-accent hover:text-foreground"
        >
          {sidebarCollapsed ? <PanelLeftOpen className="h-4 w-4" aria-hidden="true" /> : <PanelLeftClose className="h-4 w-4" aria-hidden="true" />}
        </button>
      )}
      <span {...dragRegion} className="px-2 text-xs font-medium tracking-wide text-muted-foreground">
        云雀阁AI
      </span>
      <TitleBarDragRegion />
      <UpdateButton />
      {platform !== null && !mac && <WindowControls maximized={maximized} />}
    </header>
  );
}
