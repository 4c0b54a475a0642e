import { LogOut, Settings, Sparkles } from "lucide-react";
import { useEffect, useState } from "react";
import { checkAuthOnBoot, initAuth, LoginPage, signOut, useAuthState } from "./auth";
import { ToastViewport } from "./kit";
import { SettingsPage } from "./settings/settings_page";

let booted = false;

/** Starts the sign-in state once per page: the client, then the boot check with renewal. */
function bootOnce(): void {
  if (booted) return;
  booted = true;
  initAuth();
  checkAuthOnBoot().catch((err: unknown) => console.error("[auth] 启动时检查登录失败:", err));
}

function TitleBar() {
  return (
    <header
      data-kelvro-drag-region
      className="flex h-8 shrink-0 items-center gap-2 border-b border-stone-200 px-3 text-sm font-medium dark:border-stone-700"
    >
      <Sparkles className="h-4 w-4 text-orange-500" aria-hidden="true" />
      <span>云雀阁AI</span>
    </header>
  );
}

/** The signed-in area until the full application frame takes its place. */
function SignedIn({ name }: { name: string }) {
  const [view, setView] = useState<"home" | "settings">("home");
  return (
    <div className="flex flex-1 overflow-hidden">
      <nav className="flex w-56 shrink-0 flex-col gap-1 border-r border-stone-200 p-3 text-sm dark:border-stone-700">
        <button className="rounded px-2 py-1.5 text-left hover:bg-stone-200/60 dark:hover:bg-stone-800" onClick={() => setView("home")}>
          对话
        </button>
        <button
          className="flex items-center gap-2 rounded px-2 py-1.5 text-left hover:bg-stone-200/60 dark:hover:bg-stone-800"
          onClick={() => setView("settings")}
        >
          <Settings className="h-4 w-4" aria-hidden="true" /> 设置
        </button>
        <div className="flex-1" />
        <div className="truncate px-2 text-xs text-stone-500">{name}</div>
        <button
          className="flex items-center gap-2 rounded px-2 py-1.5 text-left hover:bg-stone-200/60 dark:hover:bg-stone-800"
          onClick={() => void signOut()}
        >
          <LogOut className="h-4 w-4" aria-hidden="true" /> 退出登录
        </button>
      </nav>
      <main className="flex flex-1 flex-col overflow-auto">
        {view === "settings" ? (
          <SettingsPage />
        ) : (
          <div className="flex flex-1 flex-col items-center justify-center gap-2 text-stone-500">
            <h1 className="text-xl font-semibold text-stone-800 dark:text-stone-100">云雀阁AI</h1>
            <p className="text-sm">已登录,对话功能即将到来。</p>
          </div>
        )}
      </main>
    </div>
  );
}

/** The root view: title bar, the sign-in gate and the signed-in area. */
export function AppShell() {
  const auth = useAuthState();
  useEffect(bootOnce, []);
  return (
    <div className="flex h-screen w-screen flex-col bg-stone-50 text-stone-800 select-none dark:bg-stone-900 dark:text-stone-100">
      <TitleBar />
      {auth.kind === "unknown" && (
        <main className="flex flex-1 flex-col items-center justify-center gap-3">
          <h1 className="text-2xl font-semibold tracking-wide">云雀阁AI</h1>
          <p className="text-sm text-stone-500 dark:text-stone-400">应用正在启动…</p>
        </main>
      )}
      {auth.kind === "unauthenticated" && (
        <div className="flex flex-1 overflow-auto">
          <LoginPage reason={auth.reason} />
        </div>
      )}
      {auth.kind === "authenticated" && <SignedIn name={auth.user.nickname ?? auth.user.phone} />}
      <ToastViewport />
    </div>
  );
}
