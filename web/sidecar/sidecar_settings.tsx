// The sidecar's card in the runtime settings: the manager's state with a restart
// button. Before the first message there is no manager yet; the card looks for
// it every 800 ms and shows its rows once it exists.
import { Cpu, RotateCw } from "lucide-react";
import { useEffect, useState } from "react";
import { Badge, SettingsCard, SettingsRow, type BadgeVariant } from "../shell/kit/settings_primitives";
import { getSidecarManagerInstance } from "./instance";
import type { SidecarManager, SidecarManagerSnapshot, SidecarStatus } from "./manager";

export const MANAGER_POLL_MS = 800;

const STATUS_VARIANT: Record<SidecarStatus, BadgeVariant> = {
  running: "success",
  starting: "info",
  failed: "error",
  stopped: "neutral",
};

const TIME_FORMAT = new Intl.DateTimeFormat("zh-CN", { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });

/** The page's sidecar manager, once the chat module has made it. */
function useSidecarManager(): SidecarManager | null {
  const [manager, setManager] = useState<SidecarManager | null>(getSidecarManagerInstance);
  useEffect(() => {
    if (manager) return;
    const timer = setInterval(() => {
      const found = getSidecarManagerInstance();
      if (found) setManager(found);
    }, MANAGER_POLL_MS);
    return () => clearInterval(timer);
  }, [manager]);
  return manager;
}

export function SidecarSettings() {
  const manager = useSidecarManager();
  const [snapshot, setSnapshot] = useState<SidecarManagerSnapshot | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!manager) return;
    setSnapshot(manager.snapshot());
    return manager.subscribe(setSnapshot);
  }, [manager]);

  const restart = async () => {
    if (!manager) return;
    setBusy(true);
    try {
      await manager.restart();
    } catch {
      // The card shows the manager's state, which says what went wrong.
    } finally {
      setBusy(false);
    }
  };

  const button = manager && (
    <button
      type="button"
      title="重启 sidecar"
      disabled={busy || snapshot?.status === "starting"}
      onClick={() => void restart()}
      className="inline-flex items-center gap-1 rounded-md border border-border px-2 py-1 text-xs hover:bg-accent disabled:opacity-50"
    >
      <RotateCw className={`h-3.5 w-3.5 ${busy ? "animate-spin" : ""}`} aria-hidden="true" />
      重启
    </button>
  );

  return (
    <SettingsCard
      icon={<Cpu className="h-4 w-4" aria-hidden="true" />}
      title="Python sidecar"
      subtitle="跑 pdf/pptx/word/data 等工具的子进程;崩溃后下次工具调用前会自动重启"
      trailing={button}
    >
      {snapshot ? (
        <div data-testid="sidecar-rows">
          <SettingsRow label="状态">
            <Badge label={snapshot.status} variant={STATUS_VARIANT[snapshot.status]} />
          </SettingsRow>
          <SettingsRow label="已注册工具数">
            <span className="font-mono text-sm tabular-nums">{snapshot.toolCount}</span>
          </SettingsRow>
          {snapshot.lastStartedAt !== null && (
            <SettingsRow label="上次启动">
              <span className="text-sm tabular-nums">{TIME_FORMAT.format(snapshot.lastStartedAt)}</span>
            </SettingsRow>
          )}
          {snapshot.restartCount > 0 && (
            <SettingsRow label="累计重启">
              <span className="text-sm tabular-nums text-warning">{snapshot.restartCount}</span>
            </SettingsRow>
          )}
          {snapshot.failureReason && (
            <div className="my-3 rounded-md bg-destructive/10 px-3 py-2 text-xs break-all text-destructive">
              {snapshot.failureReason}
            </div>
          )}
        </div>
      ) : (
        <p className="py-3 text-sm text-muted-foreground">sidecar 还未启动 — 在 chat 里发起第一条对话会自动 lazy 启动。</p>
      )}
    </SettingsCard>
  );
}
