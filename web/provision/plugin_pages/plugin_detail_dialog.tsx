// The plugin detail dialog: shows one item of the merged marketplace list and installs it
// (a new install, a reinstall, an upgrade or downgrade, or a switch of source), then records
// its provenance and trust and reloads the registry and the plugin skills.
import { AlertTriangle, ExternalLink, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Channel, invoke } from "../../platform";
import { openUrl } from "../../platform/opener";
import { Button, Dialog, DialogFooter } from "../../shell/kit";
import { getMarketplaceClient, type CatalogDetail } from "../marketplace/client";
import type { MarketplacePluginItem } from "../marketplace/merged";
import type { PluginRecord } from "../plugins/loader";
import { markPluginTrusted, unmarkPluginTrusted } from "../plugins/name_lists";
import { writeProvenance } from "../plugins/provenance";
import { getPluginRegistry } from "../plugins/registry";
import { reloadPluginSkillsNow } from "../plugins/skills_reload";
import {
  expectedDigest,
  formatSize,
  installedState,
  isOfficial,
  manifestText,
  PHASE_LABELS,
  prettyManifest,
  primaryLabel,
  sourceLink,
  switchingWarning,
  TEXT_NO_SHA,
  thirdPartyWarning,
} from "./installer_rules";
import { useRegistryRecords } from "./use_stores";

interface PluginInstallEvent {
  phase: string;
  received?: number;
  total?: number;
}

interface Progress {
  phase: string;
  received: number;
  total: number;
}

export interface PluginDetailDialogProps {
  open: boolean;
  plugin: MarketplacePluginItem | null;
  onClose: () => void;
  onInstalled?: () => void;
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

function useUserRecord(name: string | undefined): PluginRecord | null {
  return useRegistryRecords().find((r) => r.source === "user" && r.name === name) ?? null;
}

function Field({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex gap-1 text-xs">
      <span className="text-muted-foreground">{label}:</span>
      <span className="min-w-0 truncate">{value}</span>
    </div>
  );
}

export function PluginDetailDialog({ open, plugin, onClose, onInstalled }: PluginDetailDialogProps) {
  const [detail, setDetail] = useState<CatalogDetail | null>(null);
  const [detailError, setDetailError] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [installedNow, setInstalledNow] = useState(false);
  const installingRef = useRef(false);
  const record = useUserRecord(plugin?.name);

  useEffect(() => {
    setDetail(null);
    setDetailError(null);
    setProgress(null);
    setError(null);
    setInstalledNow(false);
    if (!open || !plugin) return;
    if (!isOfficial(plugin) || !plugin.officialPluginId) return;
    let current = true;
    getMarketplaceClient()
      .getPlugin(plugin.officialPluginId)
      .then(
        (answer) => {
          if (current) setDetail(answer);
        },
        (err: unknown) => {
          if (current) setDetailError(errorText(err));
        },
      );
    return () => {
      current = false;
    };
  }, [open, plugin]);

  if (!plugin) return <Dialog open={false} onClose={onClose} />;

  const official = isOfficial(plugin);
  const digest = expectedDigest(plugin, detail);
  const manifest = manifestText(plugin, detail);
  const link = sourceLink(manifest);
  const installed = installedState(plugin, record);

  const close = () => {
    if (installingRef.current) return;
    onClose();
  };

  const install = async () => {
    if (installingRef.current) return;
    if (digest === "") {
      setError(TEXT_NO_SHA);
      return;
    }
    const item = plugin;
    const switching = installed?.switching ?? false;
    installingRef.current = true;
    setInstalling(true);
    setError(null);
    setProgress({ phase: "started", received: 0, total: item.zipSizeBytes });
    const channel = new Channel<PluginInstallEvent>((event) => {
      setProgress({ phase: event.phase, received: event.received ?? 0, total: event.total ?? item.zipSizeBytes });
    });
    try {
      const result = await invoke<{ plugin_root: string; size_bytes: number }>("plugin_download_and_install", {
        args: { download_url: item.downloadUrl, expected_sha256: digest, plugin_name: item.name },
        onEvent: channel,
      });
      try {
        await writeProvenance(result.plugin_root, {
          sourceId: item.sourceId,
          sourceName: item.sourceName,
          sourceKind: item.sourceKind,
          installedAt: new Date().toISOString(),
        });
      } catch (err) {
        console.warn("[plugin-detail] 写 provenance 失败:", err);
      }
      if (switching) unmarkPluginTrusted(item.name);
      if (isOfficial(item)) markPluginTrusted(item.name);
      await getPluginRegistry().reloadUserPlugins();
      try {
        await reloadPluginSkillsNow();
      } catch (err) {
        console.warn("[plugin-detail] reloadPluginSkills 失败:", err);
      }
      if (isOfficial(item) && item.officialPluginId) {
        try {
          await getMarketplaceClient().reportInstalled(item.officialPluginId);
        } catch (err) {
          console.warn("[plugin-detail] reportInstalled 失败（计数误差可接受）:", err);
        }
      }
      setInstalledNow(true);
      onInstalled?.();
    } catch (err) {
      setError(errorText(err));
    } finally {
      channel.close();
      installingRef.current = false;
      setInstalling(false);
    }
  };

  const label = primaryLabel(plugin, installed, installing, installedNow);
  const primaryDisabled = installing || (official && detail === null && detailError === null);
  const showBox = installing || installedNow || error !== null;
  const published = plugin.publishedAt ? new Date(plugin.publishedAt) : null;

  return (
    <Dialog open={open} onClose={close} title={plugin.name} description={plugin.description ?? undefined} width="md" showCloseButton>
      <div className="flex flex-col gap-3 text-sm" data-testid="plugin-detail">
        <div className="text-xs">
          <span className="text-muted-foreground">来源:</span>{" "}
          <span className={official ? "font-medium text-primary" : "font-medium text-warning"}>
            {plugin.sourceName}
            {official ? "" : " (第三方)"}
          </span>
        </div>
        <div className="grid grid-cols-2 gap-x-4 gap-y-1">
          <Field label="版本" value={`v${plugin.version}`} />
          <Field label="作者" value={plugin.author ?? "—"} />
          <Field label="分类" value={plugin.category ?? "—"} />
          <Field label="大小" value={formatSize(plugin.zipSizeBytes)} />
          {plugin.downloadCount !== undefined && <Field label="下载数" value={plugin.downloadCount.toLocaleString()} />}
          <Field label="发布" value={published && !Number.isNaN(published.getTime()) ? published.toLocaleDateString("zh-CN") : "—"} />
        </div>
        {plugin.tags.length > 0 && (
          <div className="flex flex-wrap gap-1">
            {[...new Set(plugin.tags)].map((tag) => (
              <span key={tag} className="rounded bg-muted px-1.5 py-0.5 text-[11px] text-muted-foreground">
                {tag}
              </span>
            ))}
          </div>
        )}
        {link && (
          <div className="flex items-center gap-1 text-xs">
            <span className="text-muted-foreground">源代码: </span>
            {link.openable ? (
              <button
                type="button"
                className="inline-flex min-w-0 items-center gap-1 truncate text-primary hover:underline"
                onClick={() => void openUrl(link.text).catch((err: unknown) => console.warn("[plugin-detail] 打开源代码链接失败:", err))}
              >
                <span className="truncate">{link.text}</span>
                <ExternalLink className="h-3 w-3 shrink-0" aria-hidden="true" />
              </button>
            ) : (
              <span className="select-all truncate font-mono" data-testid="plugin-source-text">
                {link.text}
              </span>
            )}
          </div>
        )}
        {manifest !== null && (
          <details className="rounded border border-border">
            <summary className="cursor-pointer px-2 py-1 text-xs text-muted-foreground">查看完整 manifest.json</summary>
            <pre className="max-h-48 overflow-auto border-t border-border px-2 py-1 font-mono text-[11px]">{prettyManifest(manifest)}</pre>
          </details>
        )}
        {installed?.switching && (
          <p className="flex gap-1.5 rounded bg-warning/10 px-2 py-1.5 text-xs text-warning">
            <AlertTriangle className="mt-0.5 h-3.5 w-3.5 shrink-0" aria-hidden="true" />
            {switchingWarning(installed)}
          </p>
        )}
        {!official && (
          <p className="flex gap-1.5 rounded bg-warning/10 px-2 py-1.5 text-xs text-warning">
            <AlertTriangle className="mt-0.5 h-3.5 w-3.5 shrink-0" aria-hidden="true" />
            {thirdPartyWarning(plugin)}
          </p>
        )}
        {detailError !== null && <p className="text-xs text-destructive">详情加载失败：{detailError}</p>}
        {showBox && (
          <div className="flex flex-col gap-1.5 rounded border border-border bg-muted/40 px-3 py-2 text-xs" data-testid="plugin-install-box">
            {installing && progress && (
              <>
                <div className="flex items-center gap-1.5">
                  <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden="true" />
                  <span>{PHASE_LABELS[progress.phase] ?? progress.phase}</span>
                </div>
                {progress.phase === "progress" && progress.total > 0 && (
                  <>
                    <div className="h-1.5 overflow-hidden rounded bg-muted" role="progressbar">
                      <div
                        className="h-full bg-primary"
                        data-testid="plugin-install-bar"
                        style={{ width: `${Math.min(100, (progress.received / progress.total) * 100)}%` }}
                      />
                    </div>
                    <div className="text-muted-foreground">
                      {formatSize(progress.received)} / {formatSize(progress.total)}
                    </div>
                  </>
                )}
              </>
            )}
            {installedNow && !installing && <div className="text-success">安装成功，已加载</div>}
            {error !== null && (
              <div className="whitespace-pre-wrap text-destructive" role="alert">
                {error}
              </div>
            )}
          </div>
        )}
      </div>
      <DialogFooter>
        <Button onClick={close} disabled={installing}>
          关闭
        </Button>
        <Button variant="primary" onClick={() => void install()} disabled={primaryDisabled}>
          {installing && <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden="true" />}
          {label}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
