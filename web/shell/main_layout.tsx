// The signed-in layout: the runtime gate, then the sidebar with its resize strip
// beside the main area that shows the current view.
import { BarChart3, BookOpen, MessageSquare, Plus, Puzzle, Search, Settings, ShieldCheck } from "lucide-react";
import { lazy, Suspense, useCallback, useEffect, useRef, useState, useSyncExternalStore, type ComponentType, type ReactNode } from "react";
import { probeAdmin, useIsAdmin } from "./auth";
import { subscribeQuotaExhausted } from "./api/client";
import type { QuotaInfo } from "./api/quota";
import { frameChatView, frameConversations, frameOverlays, frameRuntimeGate, frameSidebarList, frameView, type FrameSlotView } from "./frame_slots";
import { EmptyState } from "./kit/empty_state";
import { getOnboardingFlags, subscribeOnboarding } from "./onboarding_flags";
import { getShellState, setSidebarWidth, setView, toggleSidebar, toggleView, useShellState, type ShellView } from "./shell_store";
import { requestCommandPalette } from "./shortcuts";

type Readiness = "unknown" | "missing" | "present";

async function askRuntime(): Promise<Readiness> {
  try {
    const gate = frameRuntimeGate();
    if (!gate) return "present";
    return (await gate.isPresent()) ? "present" : "missing";
  } catch (err) {
    console.error("[shell] 查询 runtime 位置失败:", err);
    return "missing";
  }
}

function Placeholder({ icon, title }: { icon: ComponentType<{ className?: string }>; title: string }) {
  return (
    <div className="flex h-full items-center justify-center">
      <EmptyState icon={icon} title={title} hint="这部分功能即将推出。" size="full" />
    </div>
  );
}

/** The chat page from its slot, loaded on first show; the placeholder while no page is registered. */
function ChatView() {
  const [Page] = useState(() => {
    const load = frameChatView();
    return load ? lazy(() => load().then((component) => ({ default: component }))) : null;
  });
  if (!Page) return <Placeholder icon={MessageSquare} title="对话" />;
  return (
    <Suspense fallback={null}>
      <Page />
    </Suspense>
  );
}

/** A view from its slot, loaded on first show; the placeholder while no module fills it. */
function SlotView({ view, icon, title }: { view: FrameSlotView; icon: ComponentType<{ className?: string }>; title: string }) {
  const [Page] = useState(() => {
    const load = frameView(view);
    return load ? lazy(() => load().then((component) => ({ default: component }))) : null;
  });
  if (!Page) return <Placeholder icon={icon} title={title} />;
  return (
    <Suspense fallback={null}>
      <Page />
    </Suspense>
  );
}

const SettingsPage = lazy(() => import("./settings/settings_page").then((m) => ({ default: m.SettingsPage })));

const LazyUsagePage = lazy(() => import("./billing/usage_page"));

/** The usage page, loaded on first show. */
function UsageView() {
  return (
    <Suspense fallback={null}>
      <LazyUsagePage />
    </Suspense>
  );
}

/** What fills the main area for each view; views that have not landed yet show an empty state. */
const VIEWS: Record<ShellView, () => ReactNode> = {
  chat: () => <ChatView />,
  library: () => <SlotView view="library" icon={BookOpen} title="资料库" />,
  plugins: () => <SlotView view="plugins" icon={Puzzle} title="插件" />,
  settings: () => (
    <Suspense fallback={null}>
      <SettingsPage />
    </Suspense>
  ),
  admin: () => <SlotView view="admin" icon={ShieldCheck} title="管理员" />,
  usage: () => <UsageView />,
};

function NavButton({
  icon: Icon,
  label,
  active = false,
  title,
  tour,
  onClick,
  compact = false,
}: {
  icon: ComponentType<{ className?: string }>;
  label: string;
  active?: boolean;
  title?: string;
  tour?: string;
  onClick: () => void;
  compact?: boolean;
}) {
  return (
    <button
      type="button"
      title={title}
      data-tour={tour}
      data-nav={label}
      aria-pressed={active}
      onClick={onClick}
      className={`flex items-center gap-2 rounded-md px-2 py-1.5 text-sm transition-colors ${compact ? "flex-1 justify-center" : "w-full text-left"} ${
        active ? "bg-primary/10 font-medium text-primary" : "text-foreground hover:bg-accent"
      }`}
    >
      <Icon className="h-4 w-4 shrink-0" aria-hidden="true" />
      <span className="truncate">{label}</span>
    </button>
  );
}

/** The strip along the sidebar's right edge; dragging it sets the sidebar's width. */
export function SidebarResizeHandle({ width }: { width: number }) {
  const widthRef = useRef(width);
  widthRef.current = width;
  const onPointerDown = useCallback((down: React.PointerEvent) => {
    if (down.button !== 0) return;
    down.preventDefault();
    const startWidth = widthRef.current;
    const startX = down.clientX;
    const body = document.body.style;
    const saved = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = "col-resize";
    body.userSelect = "none";
    const move = (e: PointerEvent) => setSidebarWidth(startWidth + (e.clientX - startX));
    const end = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
      body.cursor = saved.cursor;
      body.userSelect = saved.userSelect;
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
  }, []);
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      title="拖拽调宽"
      data-testid="sidebar-resize-handle"
      onPointerDown={onPointerDown}
      className="absolute top-0 -right-1 z-10 h-full w-2 cursor-col-resize hover:bg-primary/20"
    />
  );
}

export function AppSidebar({ width, view }: { width: number; view: ShellView }) {
  const isAdmin = useIsAdmin();
  const ConversationList = frameSidebarList();
  return (
    <aside data-testid="app-sidebar" style={{ width }} className="relative flex h-full shrink-0 flex-col border-r border-border bg-card">
      <nav className="flex flex-col gap-0.5 p-2">
        <NavButton
          icon={Plus}
          label="新对话"
          tour="sidebar-new-task"
          onClick={() => {
            frameConversations().startNew();
            setView("chat");
          }}
        />
        <NavButton icon={Search} label="搜索" onClick={requestCommandPalette} />
        <NavButton icon={Puzzle} label="插件" active={view === "plugins"} onClick={() => toggleView("plugins")} />
        <NavButton icon={BookOpen} label="资料库" active={view === "library"} onClick={() => toggleView("library")} />
      </nav>
      <div data-focus-inset className="min-h-0 flex-1 overflow-y-auto px-2">
        {ConversationList && <ConversationList />}
      </div>
      <div className="flex gap-1 border-t border-border p-2">
        <NavButton compact icon={Settings} label="设置" tour="settings-entry" active={view === "settings"} onClick={() => toggleView("settings")} />
        <NavButton compact icon={BarChart3} label="用量" title="算力用量 / 计费规则" active={view === "usage"} onClick={() => toggleView("usage")} />
        {isAdmin && <NavButton compact icon={ShieldCheck} label="管理员" title="YQ 团队专用" active={view === "admin"} onClick={() => toggleView("admin")} />}
      </div>
      <SidebarResizeHandle width={width} />
    </aside>
  );
}

const QuotaDialog = lazy(() => import("./billing/quota_dialog").then((m) => ({ default: m.QuotaDialog })));

/** The quota dialog, loaded at the first refusal for quota, which it opens with (or a later one that came meanwhile). */
function QuotaNotice() {
  const latest = useRef<QuotaInfo | null>(null);
  const [refused, setRefused] = useState(false);
  useEffect(
    () =>
      subscribeQuotaExhausted((info) => {
        latest.current = info;
        setRefused(true);
      }),
    [],
  );
  const subscribe = useCallback((listener: (info: QuotaInfo) => void) => {
    if (latest.current) listener(latest.current);
    return subscribeQuotaExhausted(listener);
  }, []);
  if (!refused) return null;
  return (
    <Suspense fallback={null}>
      <QuotaDialog subscribe={subscribe} />
    </Suspense>
  );
}

const OnboardingWelcome = lazy(() => import("./onboarding/welcome").then((m) => ({ default: m.OnboardingWelcome })));
const OnboardingTour = lazy(() => import("./onboarding/tour").then((m) => ({ default: m.OnboardingTour })));

/**
 * The welcome while its flag is unset, the tour once started from it until it ends. A
 * welcome closed in this page stays closed even when its flag could not be stored (it
 * shows again at the next start); a reset shows it again at once.
 */
function Onboarding() {
  const flags = useSyncExternalStore(subscribeOnboarding, getOnboardingFlags);
  const [closedAtReset, setClosedAtReset] = useState<number | null>(null);
  const [tourStarted, setTourStarted] = useState(false);
  const welcomeClosed = flags.welcomeSeen || closedAtReset === flags.resets;
  return (
    <Suspense fallback={null}>
      {!welcomeClosed && <OnboardingWelcome onClose={() => setClosedAtReset(flags.resets)} onStartTour={() => setTourStarted(true)} />}
      {tourStarted && welcomeClosed && !flags.tourSeen && <OnboardingTour onClose={() => setTourStarted(false)} />}
    </Suspense>
  );
}

export function MainLayout() {
  const { view, sidebarCollapsed, sidebarWidth } = useShellState();
  const [readiness, setReadiness] = useState<Readiness>("unknown");

  useEffect(() => {
    let alive = true;
    void askRuntime().then((r) => alive && setReadiness(r));
    void probeAdmin();
    // The sidebar's list reads the conversations when it is shown; with the sidebar folded
    // away the palette and Ctrl+Tab still need them.
    if (getShellState().sidebarCollapsed)
      frameConversations()
        .load()
        .catch((err: unknown) => console.error("[chat] 加载对话列表失败:", err));
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key === "b") {
        e.preventDefault();
        toggleSidebar();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      alive = false;
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  const onRuntimeInstalled = useCallback(() => {
    frameRuntimeGate()?.reset();
    void askRuntime().then(setReadiness);
  }, []);

  const DownloadPage = frameRuntimeGate()?.DownloadPage;
  let content: ReactNode;
  if (readiness === "missing" && DownloadPage) content = <DownloadPage onDone={onRuntimeInstalled} />;
  else if (readiness === "unknown") content = <div className="flex-1" />;
  else
    content = (
      <div data-testid="main-layout" className="flex min-h-0 flex-1">
        {!sidebarCollapsed && <AppSidebar width={sidebarWidth} view={view} />}
        <main data-view={view} className="min-w-0 flex-1 overflow-hidden bg-background">
          {VIEWS[view]()}
        </main>
        <QuotaNotice />
        <Onboarding />
      </div>
    );
  return (
    <>
      {content}
      <FrameOverlays />
    </>
  );
}

/** The registered overlays, each loaded on the layout's first show and kept mounted. */
function FrameOverlays() {
  const [views] = useState(() => frameOverlays().map((load) => lazy(() => load().then((component) => ({ default: component })))));
  return (
    <Suspense fallback={null}>
      {views.map((View, i) => (
        <View key={i} />
      ))}
    </Suspense>
  );
}
