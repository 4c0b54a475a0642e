import { lazy, Suspense, useEffect, useState } from "react";
import { checkAuthOnBoot, initAuth, LoginPage, retryAuthCheckNow, useAuthState } from "./auth";
import { ToastViewport } from "./kit/toast_viewport";
import { MainLayout } from "./main_layout";
import { setView } from "./shell_store";
import { onCommandPaletteRequest, onShortcutHelpRequest, useGlobalShortcuts } from "./shortcuts";
import { TitleBar } from "./title_bar";
import { startUpdatePolling, stopUpdatePolling } from "./update";
import { frameConversations } from "./frame_slots";

// The palette and the list of shortcuts load when first opened, not with the first script.
const CommandPalette = lazy(() => import("./command_palette").then((m) => ({ default: m.CommandPalette })));
const ShortcutHelp = lazy(() => import("./shortcut_help").then((m) => ({ default: m.ShortcutHelp })));

/** Whether `open` has been true: an overlay stays mounted once opened, so it closes as it always did. */
function useOpenedOnce(open: boolean): boolean {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open;
}

let booted = false;

/** Starts the sign-in state once per page: the client, then the boot check with renewal. */
function bootOnce(): void {
  if (booted) return;
  booted = true;
  initAuth();
  checkAuthOnBoot().catch((err: unknown) => console.error("[auth] 启动时检查登录失败:", err));
}

/**
 * The conversation after (`step` 1) or before (-1) the active one, wrapping
 * around; without an active one, the first or the last. None for an empty list.
 */
export function neighbourConversation<T extends { id: string }>(
  list: readonly T[],
  activeId: string | null,
  step: 1 | -1,
): T | undefined {
  if (list.length === 0) return undefined;
  const at = activeId === null ? -1 : list.findIndex((c) => c.id === activeId);
  if (at < 0) return step === 1 ? list[0] : list[list.length - 1];
  return list[(at + step + list.length) % list.length];
}

function goToNeighbour(step: 1 | -1): void {
  const source = frameConversations();
  const { conversations, activeId } = source.getState();
  const next = neighbourConversation(conversations, activeId, step);
  if (!next) return;
  source.select(next.id);
  setView("chat");
}

const shortcutActions = {
  newTask: () => {
    frameConversations().startNew();
    setView("chat");
  },
  nextConv: () => goToNeighbour(1),
  prevConv: () => goToNeighbour(-1),
};

/** The start-up check's waiting text, or its retry notice with a button to ask at once. */
function BootCheck({ retryNotice }: { retryNotice: string | undefined }) {
  const [busy, setBusy] = useState(false);
  if (retryNotice === undefined) {
    return <main className="flex flex-1 items-center justify-center text-sm text-muted-foreground">正在校验登录状态…</main>;
  }
  const retry = () => {
    setBusy(true);
    retryAuthCheckNow()
      .catch((err: unknown) => console.error("[auth] 启动时检查登录失败:", err))
      .finally(() => setBusy(false));
  };
  return (
    <main className="flex flex-1 flex-col items-center justify-center gap-3 text-sm text-muted-foreground">
      <p role="status">{retryNotice}</p>
      <button
        type="button"
        disabled={busy}
        onClick={retry}
        className="rounded-md border border-border px-3 py-1.5 text-sm text-foreground hover:bg-accent disabled:opacity-50"
      >
        重试
      </button>
    </main>
  );
}

/** The root view: title bar, the sign-in gate, the main layout and the shell's overlays. */
export function AppShell() {
  const auth = useAuthState();
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const paletteOpened = useOpenedOnce(paletteOpen);
  const helpOpened = useOpenedOnce(helpOpen);

  useEffect(bootOnce, []);
  useEffect(() => {
    startUpdatePolling();
    return stopUpdatePolling;
  }, []);
  useGlobalShortcuts({ ...shortcutActions, showHelp: () => setHelpOpen(true) });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k") {
        e.preventDefault();
        setPaletteOpen((open) => !open);
      }
    };
    window.addEventListener("keydown", onKey);
    const offHelp = onShortcutHelpRequest(() => setHelpOpen(true));
    const offPalette = onCommandPaletteRequest(() => setPaletteOpen(true));
    return () => {
      window.removeEventListener("keydown", onKey);
      offHelp();
      offPalette();
    };
  }, []);

  const signedIn = auth.kind === "authenticated";
  useEffect(() => {
    if (signedIn) return;
    setPaletteOpen(false);
    setHelpOpen(false);
  }, [signedIn]);

  return (
    <div className="flex h-screen w-screen flex-col overflow-hidden bg-background text-foreground">
      <TitleBar minimal={!signedIn} />
      {auth.kind === "unknown" && <BootCheck retryNotice={auth.retryNotice} />}
      {auth.kind === "unauthenticated" && (
        <div className="flex min-h-0 flex-1 overflow-auto">
          {/* A new reason opens the page anew, so it shows the latest one (the boot check's
              own reason follows the client's forced sign-out). */}
          <LoginPage key={auth.reason ?? ""} reason={auth.reason} />
        </div>
      )}
      {signedIn && <MainLayout key={auth.user.id} />}
      {signedIn && paletteOpened && (
        <Suspense fallback={null}>
          <CommandPalette open={paletteOpen} onClose={() => setPaletteOpen(false)} />
        </Suspense>
      )}
      {signedIn && helpOpened && (
        <Suspense fallback={null}>
          <ShortcutHelp open={helpOpen} onClose={() => setHelpOpen(false)} />
        </Suspense>
      )}
      <ToastViewport />
    </div>
  );
}
