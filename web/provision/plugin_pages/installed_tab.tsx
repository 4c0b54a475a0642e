// The installed tab: the built-in record and the user's plugins with their markers, switches,
// trust dialog, options dialog and upgrade button.
import { AlertTriangle, ArrowUpCircle, Loader2, RefreshCw, Settings2 } from "lucide-react";
import { useState } from "react";
import { Badge, Button, Dialog, DialogFooter, SettingsRow } from "../../shell/kit";
import { getMarketplaceClient } from "../marketplace/client";
import { itemKey, type MarketplacePluginItem } from "../marketplace/merged";
import { KIND_LABELS, OFFICIAL_SOURCE } from "../marketplace/sources";
import { getUpdateChecker } from "../marketplace/update_checker";
import { isPlainObject } from "../plugins/local_store";
import { optionDeclarationProblem, type PluginOptionDeclaration, type PluginRecord } from "../plugins/loader";
import { getPluginRegistry, sensitiveOptionKeys } from "../plugins/registry";
import { reloadPluginSkillsNow } from "../plugins/skills_reload";
import { readPluginUserConfig, writePluginUserConfig } from "../plugins/user_config";
import { PluginDetailDialog } from "./plugin_detail_dialog";
import { useRegistryRecords, useUpdateChecks } from "./use_stores";

const versionOf = (record: PluginRecord) => (typeof record.manifest.version === "string" ? record.manifest.version : undefined);

/** "提供: LSP×n · MCP×n · skills · v1.0.0", or "未声明任何扩展 · v1.0.0". */
export function provisionHint(record: PluginRecord): string {
  const parts: string[] = [];
  const { lspServers, mcpServers, skills } = record.manifest;
  if (isPlainObject(lspServers) && Object.keys(lspServers).length > 0) parts.push(`LSP×${Object.keys(lspServers).length}`);
  if (isPlainObject(mcpServers) && Object.keys(mcpServers).length > 0) parts.push(`MCP×${Object.keys(mcpServers).length}`);
  if (typeof skills === "string") parts.push("skills");
  const version = versionOf(record);
  const tail = version ? ` · v${version}` : "";
  return parts.length > 0 ? `提供: ${parts.join(" · ")}${tail}` : `未声明任何扩展${tail}`;
}

/**
 * The options a manifest declares, in its order. The loader has dropped unusable
 * declarations already; any that reach here anyway are left out rather than drawn.
 */
export function declaredOptions(record: PluginRecord): [string, PluginOptionDeclaration][] {
  const declared = record.manifest.userConfig;
  if (!isPlainObject(declared)) return [];
  return Object.entries(declared)
    .filter(([key, value]) => optionDeclarationProblem(key, value) === null)
    .map(([key, value]) => [key, value as PluginOptionDeclaration]);
}

/** The item the installer gets for an upgrade from the official catalog. */
export function upgradeItem(record: PluginRecord): MarketplacePluginItem | null {
  const latest = getUpdateChecker().getLatest(record.name);
  if (!latest) return null;
  return {
    key: itemKey(OFFICIAL_SOURCE.id, record.name, latest.latestVersion),
    sourceId: OFFICIAL_SOURCE.id,
    sourceName: OFFICIAL_SOURCE.name,
    sourceKind: "official",
    officialPluginId: latest.id,
    name: record.name,
    version: latest.latestVersion,
    description: typeof record.manifest.description === "string" ? record.manifest.description : null,
    author: null,
    category: null,
    tags: [],
    zipSizeBytes: 0,
    publishedAt: latest.publishedAt,
    downloadUrl: getMarketplaceClient().getDownloadUrl(latest.id),
    zipSha256: "",
  };
}

export function trustDialogText(record: PluginRecord): string {
  const from = record.installedFrom;
  const body = from
    ? `Plugin: ${record.name}\n目录: ${record.pluginRoot}\n来源: ${from.sourceName}（${KIND_LABELS[from.sourceKind]}）\n安装时间: ${new Date(from.installedAt).toLocaleString()}\n\n此 plugin 来自第三方 marketplace，未经 YQ 官方审核。启用后可能调用未审核的 LSP/MCP 命令。`
    : `Plugin: ${record.name}\n目录: ${record.pluginRoot}\n\n来源: 用户手放（无安装记录）\n\n此 plugin 不来自 YQ 官方 marketplace。启用后可能调用未审核的 LSP/MCP 命令。`;
  return `${body}\n\n确认信任并启用?`;
}

function TrustDialog({ record, open, onClose }: { record: PluginRecord; open: boolean; onClose: () => void }) {
  return (
    <Dialog open={open} onClose={onClose} title="启用未信任的 plugin?" description={trustDialogText(record)} width="md">
      <DialogFooter>
        <Button onClick={onClose}>取消</Button>
        <Button
          variant="primary"
          onClick={() => {
            getPluginRegistry().trustAndEnable(record.name);
            onClose();
          }}
        >
          信任并启用
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

function OptionsDialog({ record, onClose }: { record: PluginRecord; onClose: () => void }) {
  const [values, setValues] = useState<Record<string, string>>(() => readPluginUserConfig(record.name));
  const [savedAt, setSavedAt] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const options = declaredOptions(record);
  const missingRequired = options.some(([key, o]) => o.required === true && (values[key] ?? "").trim() === "");
  const save = async () => {
    setError(null);
    try {
      await writePluginUserConfig(record.name, values, sensitiveOptionKeys(record));
      setSavedAt(Date.now());
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    }
  };
  return (
    <Dialog
      open
      onClose={onClose}
      title={`${record.name} 配置`}
      description="这些值会作为 env vars（KELVRO_PLUGIN_OPTION_<KEY>）注入 plugin 的 LSP / MCP 子进程。修改后下次 server 重启生效。"
      width="md"
    >
      <div className="flex flex-col gap-3">
        {options.map(([key, option]) => {
          const shown = values[key] ?? option.default ?? "";
          const flagged = option.required === true && shown.trim() === "";
          return (
            <label key={key} className="flex flex-col gap-1" data-testid={`plugin-option-${key}`}>
              <div className="flex flex-wrap items-center gap-1.5 text-sm">
                <span>{option.label ?? key}</span>
                <code className="font-mono text-[11px] text-muted-foreground">KELVRO_PLUGIN_OPTION_{key.toUpperCase()}</code>
                {option.required === true && <Badge label="必填" variant="warning" />}
                {option.sensitive === true && <Badge label="敏感" variant="info" />}
              </div>
              {option.description && <div className="text-xs text-muted-foreground">{option.description}</div>}
              <input
                type={option.sensitive === true ? "password" : "text"}
                aria-label={option.label ?? key}
                value={shown}
                placeholder={option.default ?? ""}
                data-flagged={flagged ? "true" : undefined}
                onChange={(e) => setValues((v) => ({ ...v, [key]: e.target.value }))}
                className={`w-full rounded-md border bg-background px-2 py-1 text-sm ${flagged ? "border-warning" : "border-border"}`}
              />
            </label>
          );
        })}
        {savedAt !== null && <p className="text-xs text-success">已保存（下次 LSP/MCP 重启生效）</p>}
        {missingRequired && <p className="text-xs text-warning">有必填项未填 — plugin 可能无法正常工作</p>}
        {error !== null && (
          <p className="text-xs text-destructive" role="alert">
            {error}
          </p>
        )}
      </div>
      <DialogFooter>
        <Button onClick={onClose}>关闭</Button>
        <Button variant="primary" onClick={() => void save()}>
          保存
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

function PluginRow({ record, onUpgrade }: { record: PluginRecord; onUpgrade: (record: PluginRecord) => void }) {
  const [trustOpen, setTrustOpen] = useState(false);
  const [optionsOpen, setOptionsOpen] = useState(false);
  const registry = getPluginRegistry();
  const checker = getUpdateChecker();
  const user = record.source === "user";
  const blocked = registry.blocklistMatch(record);
  const description = typeof record.manifest.description === "string" ? record.manifest.description : "";
  const latest = checker.getLatest(record.name);
  const canUpgrade = user && blocked === null && latest !== null && checker.hasUpdate(record.name, versionOf(record));
  const hasOptions = declaredOptions(record).length > 0;
  // A user plugin runs only when it is switched on, trusted and not blocked.
  const untrusted = user && !record.trusted;
  const running = record.enabled && !untrusted && blocked === null;
  const status = running ? "已启用" : !record.enabled ? "已禁用" : "未运行";
  const statusTip =
    running || !record.enabled ? undefined : blocked ? "已被官方禁用，不会运行" : "尚未信任，不会运行；点「信任」确认后启用";
  const untrustedTip = record.installedFrom
    ? `来自第三方源「${record.installedFrom.sourceName}」，未经 YQ 官方审核，启用前需确认信任`
    : "用户手放 plugin，未经 YQ 官方审核，启用前需确认信任";
  return (
    <div data-testid="plugin-row" data-plugin={record.name}>
      <SettingsRow label={description ? `${record.name} — ${description}` : record.name} hint={provisionHint(record)}>
        <div className="flex items-center gap-2">
          {record.warnings.length > 0 && (
            <span title={record.warnings.join("\n")} className="text-warning" data-testid="plugin-warnings">
              <AlertTriangle className="h-4 w-4" aria-hidden="true" />
            </span>
          )}
          {blocked && (
            <span title={`YQ 已远程禁用此 plugin：${blocked.reason}`}>
              <Badge label="已被禁" variant="error" />
            </span>
          )}
          {untrusted && !blocked && (
            <>
              <span title={untrustedTip}>
                <Badge label="未信任" variant="warning" />
              </span>
              <button
                type="button"
                title="确认信任后启用此 plugin"
                onClick={() => setTrustOpen(true)}
                className="rounded border border-primary/40 px-1.5 py-0.5 text-[11px] text-primary hover:bg-primary/10"
              >
                信任
              </button>
            </>
          )}
          {canUpgrade && latest && (
            <button
              type="button"
              title={`升级到 v${latest.latestVersion}`}
              onClick={() => onUpgrade(record)}
              className="inline-flex items-center gap-1 rounded border border-primary/40 px-1.5 py-0.5 text-[11px] text-primary hover:bg-primary/10"
            >
              <ArrowUpCircle className="h-3 w-3" aria-hidden="true" />v{latest.latestVersion}
            </button>
          )}
          {hasOptions && (
            <button
              type="button"
              title="编辑 plugin 配置"
              aria-label="编辑 plugin 配置"
              onClick={() => setOptionsOpen(true)}
              className="rounded p-1 text-muted-foreground hover:bg-accent hover:text-accent-foreground"
            >
              <Settings2 className="h-4 w-4" aria-hidden="true" />
            </button>
          )}
          <span title={statusTip} data-testid="plugin-status">
            <Badge label={status} variant={running ? "success" : status === "未运行" ? "warning" : "neutral"} />
          </span>
          {user && (
            <label
              className={`flex items-center gap-1 text-xs ${blocked ? "cursor-not-allowed opacity-50" : "cursor-pointer"}`}
              title={blocked ? "已被官方禁用，不能启用" : undefined}
            >
              <input
                type="checkbox"
                checked={record.enabled && !untrusted}
                disabled={blocked !== null}
                onChange={(e) => {
                  const on = e.target.checked;
                  if (on && !record.trusted) setTrustOpen(true);
                  else registry.setEnabled(record.name, on);
                }}
              />
              启用
            </label>
          )}
        </div>
      </SettingsRow>
      {trustOpen && <TrustDialog record={record} open={trustOpen} onClose={() => setTrustOpen(false)} />}
      {optionsOpen && <OptionsDialog record={record} onClose={() => setOptionsOpen(false)} />}
    </div>
  );
}

export function InstalledTab() {
  const records = useRegistryRecords();
  useUpdateChecks();
  const [busy, setBusy] = useState(false);
  const [upgrade, setUpgrade] = useState<MarketplacePluginItem | null>(null);
  const builtin = records.filter((r) => r.source === "builtin");
  const user = records.filter((r) => r.source === "user");

  const reload = async () => {
    setBusy(true);
    try {
      await getPluginRegistry().reloadUserPlugins();
      await reloadPluginSkillsNow();
      void getUpdateChecker().checkOnce();
    } catch (err) {
      console.warn("[plugin] 重新加载失败:", err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="py-3" data-testid="plugins-installed">
      <div className="flex justify-end">
        <Button onClick={() => void reload()} disabled={busy} title="重新扫描 plugins 目录">
          {busy ? <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden="true" /> : <RefreshCw className="h-3.5 w-3.5" aria-hidden="true" />}
          重新加载
        </Button>
      </div>
      <h3 className="mt-2 text-xs font-semibold text-muted-foreground">内置（builtin，始终启用）</h3>
      {builtin.map((r) => (
        <PluginRow key={`builtin:${r.name}`} record={r} onUpgrade={() => undefined} />
      ))}
      <h3 className="mt-4 text-xs font-semibold text-muted-foreground">用户 plugin（{user.length} 个）</h3>
      {user.length === 0 ? (
        <p className="py-3 text-xs text-muted-foreground">
          还没装 plugin。从「浏览」tab 装，或手放目录到 <code className="font-mono">~/Documents/kelvro/plugins/</code>。
        </p>
      ) : (
        user.map((r) => <PluginRow key={`user:${r.name}`} record={r} onUpgrade={(rec) => setUpgrade(upgradeItem(rec))} />)
      )}
      <PluginDetailDialog
        open={upgrade !== null}
        plugin={upgrade}
        onClose={() => setUpgrade(null)}
        onInstalled={() => void getUpdateChecker().checkOnce()}
      />
    </div>
  );
}
