// The cards of the "运行时" settings section about the runtime's uv and a Python
// installed on the system, each with a button that looks again.
import { Code, ExternalLink, RefreshCw, Terminal } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { Badge, SettingsCard, SettingsRow, type BadgeVariant } from "../shell/kit/settings_primitives";
import { getRuntimeManager, type RuntimeStatusSnapshot, type UvStatus } from "./runtime_manager";
import { getSystemPythonSnapshot, probeSystemPython, subscribeSystemPython, type PythonProbeResult } from "./system_python_probe";

/** Where uv's installation is explained. */
export const UV_INSTALL_GUIDE_URL = "https://docs.astral.sh/uv/getting-started/installation/";
/** Where the Python project offers its installers. */
export const PYTHON_DOWNLOAD_URL = "https://www.python.org/downloads/";

const UV_BADGE: Record<UvStatus, BadgeVariant> = { ready: "success", missing: "warning", unknown: "neutral" };

function ProbeButton({ busy, onClick }: { busy: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      title="重新探测"
      disabled={busy}
      onClick={onClick}
      className="inline-flex items-center gap-1 rounded-md border border-border px-2 py-1 text-xs hover:bg-accent disabled:opacity-50"
    >
      <RefreshCw className={`h-3.5 w-3.5 ${busy ? "animate-spin" : ""}`} aria-hidden="true" />
      重新探测
    </button>
  );
}

function ExternalLinkTo({ href, children }: { href: string; children: ReactNode }) {
  return (
    <a href={href} target="_blank" rel="noreferrer" className="inline-flex items-center gap-1 text-primary hover:underline">
      {children}
      <ExternalLink className="h-3 w-3" aria-hidden="true" />
    </a>
  );
}

function Version({ text }: { text: string | null }) {
  return text ? <span className="ml-2 font-mono text-xs text-muted-foreground">{text}</span> : null;
}

function WarningBox({ children }: { children: ReactNode }) {
  return <div className="my-3 rounded-md bg-warning/10 px-3 py-2 text-xs text-warning">{children}</div>;
}

/** Sets busy while `action` runs, also when it fails. */
function useBusy(): [boolean, (action: () => Promise<unknown>) => void] {
  const [busy, setBusy] = useState(false);
  const run = (action: () => Promise<unknown>) => {
    setBusy(true);
    void action()
      .catch(() => {})
      .finally(() => setBusy(false));
  };
  return [busy, run];
}

export function UvCard() {
  const [manager] = useState(getRuntimeManager);
  const [snapshot, setSnapshot] = useState<RuntimeStatusSnapshot>(() => manager.snapshot());
  const [busy, run] = useBusy();
  useEffect(() => manager.subscribe(setSnapshot), [manager]);

  return (
    <SettingsCard
      icon={<Terminal className="h-4 w-4" aria-hidden="true" />}
      title="uv 运行时"
      subtitle="W9-2 已内嵌 uv/uvx 二进制(client/runtime/bin/);MCP server + sidecar 装包用"
      trailing={<ProbeButton busy={busy} onClick={() => run(() => manager.refreshStatus())} />}
    >
      <SettingsRow label="uv 状态">
        <span className="inline-flex items-center" data-testid="uv-status">
          <Badge label={snapshot.uvStatus} variant={UV_BADGE[snapshot.uvStatus] ?? "neutral"} />
          <Version text={snapshot.uvVersion} />
        </span>
      </SettingsRow>
      {snapshot.uvFailureReason && <WarningBox>{snapshot.uvFailureReason}</WarningBox>}
      {snapshot.uvStatus === "missing" && (
        <div className="py-3 text-xs">
          <ExternalLinkTo href={UV_INSTALL_GUIDE_URL}>uv 官方安装指引</ExternalLinkTo>
        </div>
      )}
    </SettingsCard>
  );
}

export function SystemPythonSettings() {
  const [result, setResult] = useState<PythonProbeResult>(getSystemPythonSnapshot);
  const [busy, run] = useBusy();
  useEffect(() => {
    const unsubscribe = subscribeSystemPython(setResult);
    void probeSystemPython();
    return unsubscribe;
  }, []);

  return (
    <SettingsCard
      icon={<Code className="h-4 w-4" aria-hidden="true" />}
      title="系统 Python"
      subtitle="LLM 通过 bash 跑 python 代码 / pip 装包用的解释器(独立于内嵌 sidecar python)"
      trailing={<ProbeButton busy={busy} onClick={() => run(() => probeSystemPython(true))} />}
    >
      <SettingsRow label="状态">
        <span className="inline-flex items-center" data-testid="system-python-status">
          <Badge label={result.found ? "已检测到" : "未检测到"} variant={result.found ? "success" : "warning"} />
          <Version text={result.version} />
        </span>
      </SettingsRow>
      {result.executable && (
        <SettingsRow label="可执行命令">
          <span className="font-mono text-xs text-muted-foreground">{result.executable}</span>
        </SettingsRow>
      )}
      {!result.found && (
        <WarningBox>
          <p>未在系统 PATH 找到 python / python3。需要跑 Python 代码或装 Python 包 (含部分 MCP server)时,先安装一个 Python:</p>
          <ul className="mt-1 list-disc pl-4 text-[11px]">
            <li>
              Windows / Mac: <ExternalLinkTo href={PYTHON_DOWNLOAD_URL}>python.org 下载</ExternalLinkTo>
            </li>
            <li>
              Mac (brew): <code>brew install python</code>
            </li>
            <li>
              Linux: <code>apt install python3</code> 或对应发行版包管理
            </li>
          </ul>
          <p className="mt-1 text-[11px] opacity-70">装完点上方「重新探测」即可。</p>
        </WarningBox>
      )}
    </SettingsCard>
  );
}
