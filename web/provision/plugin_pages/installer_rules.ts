// What the plugin detail dialog derives from its item, the catalog detail and the installed
// record: the digest to check, the manifest text, the source link and the button label.
import type { PluginRecord } from "../plugins/loader";
import type { CatalogDetail } from "../marketplace/client";
import type { MarketplacePluginItem } from "../marketplace/merged";

export const TEXT_NO_SHA = "缺 sha256（详情未加载或第三方 marketplace 数据残缺）";

export const PHASE_LABELS: Readonly<Record<string, string>> = Object.freeze({
  started: "连接中…",
  progress: "下载中",
  verifying: "校验 SHA256…",
  extracting: "解压中…",
  done: "完成",
});

/** Below 1024 "n B", below 1 MiB "n.n KB", else "n.nn MB". */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(2)} MB`;
}

export const isOfficial = (item: MarketplacePluginItem) => item.sourceKind === "official";

export function expectedDigest(item: MarketplacePluginItem, detail: CatalogDetail | null): string {
  if (isOfficial(item)) return typeof detail?.zipSha256 === "string" ? detail.zipSha256 : "";
  return item.zipSha256;
}

export function manifestText(item: MarketplacePluginItem, detail: CatalogDetail | null): string | null {
  const text = isOfficial(item) ? detail?.manifest : item.manifestPreview;
  return typeof text === "string" ? text : null;
}

export interface SourceLink {
  text: string;
  /** Whether the system can open it (http and https); a "git@" address is only shown. */
  openable: boolean;
}

export function sourceLink(manifest: string | null): SourceLink | null {
  if (manifest === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(manifest);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const repository = (value as Record<string, unknown>).repository;
  if (typeof repository !== "string") return null;
  const text = repository.trim();
  if (text.startsWith("https://") || text.startsWith("http://")) return { text, openable: true };
  if (text.startsWith("git@")) return { text, openable: false };
  return null;
}

/** The manifest re-formatted with two-space indentation, or unchanged when it does not parse. */
export function prettyManifest(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

export interface InstalledState {
  version: string;
  previousSourceName: string | null;
  switching: boolean;
  wasTrusted: boolean;
}

export function installedState(item: MarketplacePluginItem, record: PluginRecord | null): InstalledState | null {
  if (!record) return null;
  const version = typeof record.manifest.version === "string" ? record.manifest.version : "?";
  const from = record.installedFrom ?? null;
  return {
    version,
    previousSourceName: from?.sourceName ?? null,
    switching: from !== null && from.sourceId !== item.sourceId,
    wasTrusted: record.trusted,
  };
}

export function primaryLabel(item: MarketplacePluginItem, installed: InstalledState | null, installing: boolean, installedNow: boolean): string {
  if (installing) return "安装中…";
  if (installedNow) return "已装";
  if (installed) {
    if (installed.switching) return `换源覆盖 v${installed.version}`;
    if (installed.version === item.version) return "重装";
    return `升级 v${installed.version} → v${item.version}`;
  }
  return "安装";
}

export function switchingWarning(installed: InstalledState): string {
  return (
    `即将覆盖已装版本（来自「${installed.previousSourceName ?? ""}」）。 切换来源后此 plugin 会` +
    (installed.wasTrusted ? "重置 trust 状态，" : "") +
    "需重新启用确认。"
  );
}

export function thirdPartyWarning(item: MarketplacePluginItem): string {
  return `此 plugin 来自第三方 marketplace「${item.sourceName}」，未经 YQ 官方审核。装完默认不启用，需到「已装」tab 显式信任 + 启用。`;
}
