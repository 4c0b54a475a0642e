// The "MCP 扩展" settings section: every configured server with its status, tool count,
// command line, last error and stderr log; stop or start each one, reload "mcp.json", show
// the file in the file manager.
import { FileText, Plug, Power, RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import { Badge, SettingsCard, type BadgeVariant } from "../../shell/kit/settings_primitives";
import type { McpServerHandle, McpServerStatus } from "./handle";
import type { McpRegistry } from "./registry";

export interface McpSettingsServices {
  registry(): McpRegistry;
  reload(): Promise<void>;
  configFilePath(): Promise<string>;
  reveal(path: string): Promise<unknown>;
}

const STATUS_BADGE: Record<McpServerStatus, BadgeVariant> = {
  connected: "success",
  pending: "info",
  failed: "error",
  disabled: "neutral",
};

const iconButton =
  "inline-flex h-7 w-7 items-center justify-center rounded-md border border-border text-muted-foreground hover:bg-accent hover:text-foreground disabled:opacity-50";

function ServerRow({ handle }: { handle: McpServerHandle }) {
  const [busy, setBusy] = useState(false);
  const disabled = handle.status === "disabled";
  const label = disabled ? "启用" : "停用";

  const toggle = () => {
    setBusy(true);
    const action = async () => {
      if (handle.status === "disabled") {
        await handle.setDisabled(false);
        await handle.start();
      } else if (handle.status === "failed") {
        await handle.start();
      } else {
        await handle.setDisabled(true);
      }
    };
    void action()
      .catch((err: unknown) => console.warn("[mcp-settings] 操作失败:", err))
      .finally(() => setBusy(false));
  };

  const commandLine = [handle.config.command, ...handle.config.args].join(" ");
  return (
    <li className="border-t border-border py-3 first:border-t-0" data-testid="mcp-server" data-server={handle.config.name}>
      <div className="flex items-center gap-2">
        <span className="truncate font-mono text-sm font-semibold">{handle.config.name}</span>
        <Badge label={handle.status} variant={STATUS_BADGE[handle.status]} />
        {handle.tools.length > 0 && <Badge label={`${handle.tools.length} tools`} />}
        <button
          type="button"
          title={label}
          disabled={busy}
          onClick={toggle}
          className="ml-auto inline-flex items-center gap-1 rounded-md border border-border px-2 py-1 text-xs hover:bg-accent disabled:opacity-50"
        >
          <Power className="h-3.5 w-3.5" aria-hidden="true" />
          {label}
        </button>
      </div>
      <div className="mt-1 truncate font-mono text-xs text-muted-foreground" title={commandLine}>
        {commandLine}
      </div>
      {handle.errorMessage && <div className="mt-1 whitespace-pre-wrap break-words text-xs text-destructive">{handle.errorMessage}</div>}
      {handle.stderrLog !== "" && (
        <details className="mt-1 text-xs">
          <summary className="cursor-pointer text-muted-foreground">stderr</summary>
          <pre className="mt-1 max-h-48 overflow-auto whitespace-pre-wrap break-words rounded-md bg-muted p-2 font-mono">{handle.stderrLog}</pre>
        </details>
      )}
    </li>
  );
}

export function McpSettingsSection({ services }: { services: McpSettingsServices }) {
  const [handles, setHandles] = useState(() => services.registry().list());
  const [reloading, setReloading] = useState(false);
  const [, setVersion] = useState(0);

  useEffect(() => {
    const registry = services.registry();
    setHandles(registry.list());
    return registry.subscribe(() => {
      setHandles(registry.list());
      setVersion((v) => v + 1);
    });
  }, [services]);

  const reload = () => {
    setReloading(true);
    void services
      .reload()
      .catch((err: unknown) => console.warn("[mcp-settings] 重新加载失败:", err))
      .finally(() => {
        setHandles(services.registry().list());
        setReloading(false);
      });
  };

  const reveal = () => {
    void services.configFilePath().then((file) => services.reveal(file));
  };

  const trailing = (
    <>
      <button type="button" title="在文件管理器中显示 mcp.json" aria-label="在文件管理器中显示 mcp.json" onClick={reveal} className={iconButton}>
        <FileText className="h-3.5 w-3.5" aria-hidden="true" />
      </button>
      <button type="button" title="重新加载 mcp.json" aria-label="重新加载 mcp.json" disabled={reloading} onClick={reload} className={iconButton}>
        <RefreshCw className={`h-3.5 w-3.5 ${reloading ? "animate-spin" : ""}`} aria-hidden="true" />
      </button>
    </>
  );

  return (
    <SettingsCard
      icon={<Plug className="h-4 w-4" aria-hidden="true" />}
      title="MCP 扩展"
      subtitle="Model Context Protocol — 用户在 mcp.json 配第三方工具(如 simple-arxiv)"
      trailing={trailing}
    >
      {handles.length === 0 ? (
        <p className="text-sm text-muted-foreground">
          还没有配置 MCP server。AI 也能用 install_mcp_server / uninstall_mcp_server 工具帮你装(走 mcp.json upsert)。
        </p>
      ) : (
        <ul>
          {handles.map((h) => (
            <ServerRow key={h.config.name} handle={h} />
          ))}
        </ul>
      )}
    </SettingsCard>
  );
}
