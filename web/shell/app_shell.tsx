import { Sparkles } from "lucide-react";

/** The root view. For now a plain frame that says the application is starting. */
export function AppShell() {
  return (
    <div className="flex h-screen w-screen flex-col bg-stone-50 text-stone-800 select-none dark:bg-stone-900 dark:text-stone-100">
      <header className="flex h-8 shrink-0 items-center gap-2 border-b border-stone-200 px-3 text-sm font-medium dark:border-stone-700">
        <Sparkles className="h-4 w-4 text-orange-500" aria-hidden="true" />
        <span>云雀阁AI</span>
      </header>
      <main className="flex flex-1 flex-col items-center justify-center gap-3">
        <h1 className="text-2xl font-semibold tracking-wide">云雀阁AI</h1>
        <p className="text-sm text-stone-500 dark:text-stone-400">应用正在启动…</p>
      </main>
    </div>
  );
}
